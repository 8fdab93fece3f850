// The server's configuration: the class config with its options (one table, optionTable.h,
// from which every value member and accessor family is generated), the file reader, the
// console chooser, setting and rewriting, stream configurations and password validation; the
// one process-wide instance globalConfig; the version texts.
//
// Threads: getters are called from every thread without the configuration lock; each value
// is safe to read while another thread assigns it (optionValues.h). The operations that walk
// or change several options (load, setOption, rewrite, stream configurations) are serialised
// by the configuration lock, a plain non-recursive mutex that no getter takes.
#pragma once

#include "config/optionTable.h"
#include "config/optionValues.h"
#include "foundation/threading.h"
#include "foundation/uniString.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#define KX_CONFIG_TYPE_b bool
#define KX_CONFIG_TYPE_i int
#define KX_CONFIG_TYPE_u unsigned long
#define KX_CONFIG_TYPE_d double
#define KX_CONFIG_TYPE_t uniString::utf8

class config {
public:
    enum optType_t {
        standardOption = 0, // setOption accepts it
        fileOnlyOption = 2  // changed only by the file and the reload
    };

    // One entry of the option table: the members of an option's family reached by key.
    struct accessor_t {
        typedef void (config::*assign_t)(unsigned long index, uniString::utf8 const& text);
        typedef uniString::utf8 (config::*fetch_t)(unsigned long index) const;
        typedef unsigned long (config::*count_t)() const;
        typedef bool (config::*multi_t)() const;
        typedef uniString::utf8 (config::*def_t)() const;
        typedef void (config::*clear_t)();
        typedef void (*callback_t)();

        accessor_t() = default;
        accessor_t(assign_t a, fetch_t f, count_t c, multi_t m, def_t d, clear_t cl, callback_t cb,
                   bool deferredChange, optType_t optionKind)
            : assign(a), fetch(f), count(c), multi(m), def(d), clear(cl), callback(cb),
              deferred(deferredChange), kind(optionKind) {}

        assign_t assign = nullptr;
        fetch_t fetch = nullptr;
        count_t count = nullptr;
        multi_t multi = nullptr;
        def_t def = nullptr;
        clear_t clear = nullptr;
        callback_t callback = nullptr;
        bool deferred = true;
        optType_t kind = fileOnlyOption;
    };

    // One stream's settings as a plain value record.
    class streamConfig {
    public:
        // A relay source's URL, parsed into host, port and path.
        class urlObj {
        public:
            urlObj() = default;
            // Throws std::runtime_error "Parse error in relay url (<text>)" without "://", and
            // "Refusing relay url (...)" (the credentials left out) for a URL whose host part
            // holds "user:password@".
            explicit urlObj(uniString::utf8 const& text);

            uniString::utf8 const& url() const { return m_url; }
            uniString::utf8 const& server() const { return m_server; }
            uniString::utf8 const& path() const { return m_path; }
            int port() const { return m_port; }
            bool isSet() const { return !m_url.empty(); }

        private:
            uniString::utf8 m_url;
            uniString::utf8 m_server;
            uniString::utf8 m_path;
            int m_port = 0;
        };

        streamConfig() = default;
        // Parses the relay URL, so a malformed one throws as urlObj does.
        streamConfig(unsigned long id, uniString::utf8 const& authHash_,
                     uniString::utf8 const& path_, uniString::utf8 const& relayURL_,
                     unsigned long maxUser_, uniString::utf8 const& adminPassword_,
                     uniString::utf8 const& password_, uniString::utf8 const& publicServer_,
                     bool allowRelay_, bool allowPublicRelay_);

        unsigned long ID = 0;
        uniString::utf8 authHash;
        uniString::utf8 path;
        urlObj relayURL;
        unsigned long maxUser = 0;
        uniString::utf8 adminPassword;
        uniString::utf8 password;
        uniString::utf8 publicServer;
        bool allowRelay = true;
        bool allowPublicRelay = true;
    };

    typedef std::map<uniString::utf8, accessor_t> optionMap_t;
    typedef std::map<unsigned long, streamConfig> streamConfigs_t;

    // Highest per-stream index (and stream id stored by addStreamConfig) the lists hold.
    static constexpr unsigned long maxStreamIndex = configOptions::maxStreamIndex;

    config();
    ~config();
    config(config const&) = delete;
    config& operator=(config const&) = delete;

    // --- options and their families (generated from optionTable.h) ---

#define KX_CONFIG_FAMILY_G(key, type, family, getter, def, stream)                                 \
private:                                                                                           \
    configOptions::globalValue<KX_CONFIG_TYPE_##type> m_##family{def};                             \
                                                                                                   \
public:                                                                                            \
    KX_CONFIG_TYPE_##type getter() const {                                                         \
        return m_##family.get();                                                                   \
    }                                                                                              \
    KX_CONFIG_TYPE_##type native_fetch_##family(unsigned long) const {                             \
        return m_##family.get();                                                                   \
    }                                                                                              \
    uniString::utf8 fetch_##family(unsigned long) const {                                          \
        return configOptions::revert(m_##family.get());                                            \
    }                                                                                              \
    uniString::utf8 def_##family() const {                                                         \
        return configOptions::revert(m_##family.defaultValue());                                   \
    }                                                                                              \
    void assign_##family(unsigned long, uniString::utf8 const& text) {                             \
        m_##family.set(configOptions::converted<KX_CONFIG_TYPE_##type>(text));                     \
    }                                                                                              \
    unsigned long count_##family() const {                                                         \
        return 1;                                                                                  \
    }                                                                                              \
    bool multi_##family() const {                                                                  \
        return false;                                                                              \
    }                                                                                              \
    void clear_##family() {                                                                        \
        m_##family.clear();                                                                        \
    }

// A per-stream option's family also has effective_<family>(id): the value that counts for the
// stream by the option's stream rule (optionTable.h), the server-wide value read from this
// object, or from serverWide in the two-argument form.
#define KX_CONFIG_FAMILY_S(key, type, family, getter, def, stream)                                 \
private:                                                                                           \
    configOptions::streamValues<KX_CONFIG_TYPE_##type> m_##family{def};                            \
                                                                                                   \
public:                                                                                            \
    KX_CONFIG_TYPE_##type effective_##family(unsigned long id,                                     \
                                             [[maybe_unused]] config const& serverWide) const {    \
        auto const& values = m_##family;                                                           \
        return KX_CONFIG_EFFECTIVE_##stream;                                                       \
    }                                                                                              \
    KX_CONFIG_TYPE_##type effective_##family(unsigned long id) const {                             \
        return effective_##family(id, *this);                                                      \
    }                                                                                              \
    KX_CONFIG_TYPE_##type getter(unsigned long id) const {                                         \
        return m_##family.get(id);                                                                 \
    }                                                                                              \
    KX_CONFIG_TYPE_##type native_fetch_##family(unsigned long id) const {                          \
        return m_##family.get(id);                                                                 \
    }                                                                                              \
    uniString::utf8 fetch_##family(unsigned long id) const {                                       \
        return configOptions::revert(m_##family.get(id));                                          \
    }                                                                                              \
    uniString::utf8 def_##family() const {                                                         \
        return configOptions::revert(m_##family.defaultValue());                                   \
    }                                                                                              \
    void assign_##family(unsigned long id, uniString::utf8 const& text) {                          \
        m_##family.set(id, configOptions::converted<KX_CONFIG_TYPE_##type>(text));                 \
    }                                                                                              \
    void native_assign_##family(unsigned long id, KX_CONFIG_TYPE_##type const& value) {            \
        m_##family.set(id, value);                                                                 \
    }                                                                                              \
    bool read_##family(unsigned long id) const {                                                   \
        return m_##family.isRead(id);                                                              \
    }                                                                                              \
    void unread_##family(unsigned long id) {                                                       \
        m_##family.unread(id);                                                                     \
    }                                                                                              \
    void forget_##family(unsigned long id) {                                                       \
        m_##family.forget(id);                                                                     \
    }                                                                                              \
    unsigned long count_##family() const {                                                         \
        return m_##family.count();                                                                 \
    }                                                                                              \
    bool multi_##family() const {                                                                  \
        return true;                                                                               \
    }                                                                                              \
    void clear_##family() {                                                                        \
        m_##family.clear();                                                                        \
    }

// The stream column's rules as the effective getter's return value; values, id and serverWide
// are the getter's names.
#define KX_CONFIG_EFFECTIVE_own(bit) values.get(id)
#define KX_CONFIG_EFFECTIVE_whenSet(serverGetter, bit)                                             \
    configOptions::whenSet(values, id, serverWide, &config::serverGetter)
#define KX_CONFIG_EFFECTIVE_whenNotEmpty(serverGetter, bit)                                        \
    configOptions::whenNotEmpty(values, id, serverWide, &config::serverGetter)
#define KX_CONFIG_FAMILY(key, scope, type, family, getter, def, deferred, kind, stream)            \
    KX_CONFIG_FAMILY_##scope(key, type, family, getter, def, stream)
#define KX_CONFIG_NO_FAMILY(key, original)

    KX_CONFIG_OPTIONS(KX_CONFIG_FAMILY, KX_CONFIG_NO_FAMILY)

#undef KX_CONFIG_FAMILY
#undef KX_CONFIG_NO_FAMILY
#undef KX_CONFIG_FAMILY_G
#undef KX_CONFIG_FAMILY_S
#undef KX_CONFIG_EFFECTIVE_own
#undef KX_CONFIG_EFFECTIVE_whenSet
#undef KX_CONFIG_EFFECTIVE_whenNotEmpty

public:
    // Getter names beside the pattern.
    uniString::utf8 _logFile() const {
        return logFile();
    }
    uniString::utf8 confFile() const;
    uniString::utf8 _confFile() const {
        return confFile();
    }

    // The conversions every family member is built from.
    template <typename T> static void convert(uniString::utf8 const& text, T& value) {
        configOptions::convert(text, value);
    }
    template <typename T> static uniString::utf8 revert(T const& value) {
        return configOptions::revert(value);
    }
    template <typename T, typename D>
    static T fetchMulti(std::vector<T> const& values, unsigned long const& index, D def) {
        return configOptions::fetchMulti(values, index, def);
    }
    template <typename T, typename D>
    static void assignMulti(std::vector<T>& values, unsigned long index,
                            uniString::utf8 const& text, D def) {
        configOptions::assignMulti(values, index, text, def);
    }
    template <typename T, typename D>
    static void native_assignMulti(std::vector<T>& values, unsigned long index, T const& value,
                                   D def) {
        configOptions::native_assignMulti(values, index, value, def);
    }

    // --- option model ---

    // The option table, keyed by lower-case file key; fixed after construction.
    optionMap_t const& optionTable() const {
        return m_optionTable;
    }
    // Forgets every option value, the deferred log messages and the pending changes; the path
    // of the loaded file stays.
    void clearAll();
    // Warnings collected while files were read, before any logger ran.
    std::vector<uniString::utf8> const& deferredLogMessages() const;
    // Values the options do not accept, one message each (key, line, value and what the
    // option takes); the option keeps its earlier value. A start or a reload refuses a file
    // that has any.
    std::vector<uniString::utf8> valueErrors() const;
    // effective_stream_autoDumpSourceTime for the stream (stream 0 means 1), falling back to
    // the server-wide value of globalConfig also when called on another object.
    int getAutoDumpSourceTime(unsigned long streamID) const;
    static void noAction();

    // The administration style sheet read from admincssfile, kept once the web front door
    // has read it; empty until then.
    uniString::utf8 adminCSSCache() const;
    void setAdminCSSCache(uniString::utf8 const& text);

    // --- reading the configuration file ---

    // Reads one file (and what it includes) into this object; false when it does not open.
    bool parseFile(uniString::utf8 const& path);
    // Under the configuration lock: records path as the loaded file, parses it, derives log.
    bool load(uniString::utf8 const& path);
    // True when the last load read its file: the log file it names may then be written.
    bool loaded() const {
        return m_loaded.load();
    }
    // Loads the first word; returns the words after it.
    std::vector<uniString::utf8> parseArgs(std::vector<uniString::utf8> const& args);
    bool fileReadable(uniString::utf8 const& path) const;
    // Why the file cannot be read ("Permission denied", "it is a folder, not a file"); empty
    // when it is missing, or readable.
    std::string unreadableReason(uniString::utf8 const& path) const;

    // Lists up to ten ./*.conf files on the console and loads the one chosen by number on
    // standard input; false at once in a daemon (inDaemon) or without a terminal.
    bool promptForConfigFile(bool inDaemon);

    // --- setting and rewriting ---

    // Sets a server-wide option by its lower-case key at index 0; deferred options wait for
    // the rewrite. Throws "Unknown option <key>" and "The option <key> is not a standard
    // option".
    template <typename T> void setOption(uniString::utf8 key, T value) {
        setOptionText(std::move(key), uniString::utf8(value));
    }
    // Writes every option back to the loaded file, through a temporary file in the same
    // folder; a failure leaves the old file as it was and is logged, never thrown.
    void rewriteConfigFile();

    // --- identity and log settings ---

    uniString::utf8 const& programName() const;
    std::string logSection() const {
        return "[CONFIG] ";
    }
    uniString::utf8 emptyInfoString() const {
        return uniString::utf8();
    }
    // logfile when logging is on, else empty.
    uniString::utf8 effectiveLogFile() const;
    // screenlog and log both on.
    bool screenLogEnabled() const;

    // --- stream configurations ---

    // Every configured stream keyed by id, each field the stream leaves empty filled from the
    // server-wide options of globalConfig.
    streamConfigs_t getStreamConfigs() const;
    // The streams that pull from a relay source, in position order; the relayserver relay
    // when no stream relays.
    std::vector<streamConfig> getRelayList() const;
    void addStreamConfig(streamConfig const& record);
    void removeStreamConfig(streamConfig const& record);
    // The reload's comparison of one stream that both objects know (applyStreamUpdates.cpp):
    // every per-stream option's value after the fallback, here and in fresh (both falling back
    // to this object's server-wide values); gives this live object's stream the fresh values
    // that differ and returns the mask of their bits. It never removes the stream.
    unsigned long applyStreamUpdates(config& fresh, streamConfig record);

    // --- passwords ---

    // Validates every stream's pair of passwords (error lines for equal or missing ones) and
    // refills the credential tables (authHashTables.h); true when any stream failed.
    bool checkPasswords(streamConfigs_t streams);

private:
    void registerOptions();
    // admin, the stream's admin password, is the server-wide one, which is the server-wide
    // password (authHashTables.cpp).
    bool adminIsTheServerPassword(unsigned long id, uniString::utf8 const& admin) const;
    void setOptionText(uniString::utf8 key, uniString::utf8 value);
    void writeOptions(std::FILE* file, std::string const& name) const;

    // The reader's work for one line; the line number names it in messages.
    void parseLine(std::string line, unsigned long lineNumber, uniString::utf8& replacement);
    void readIncludes(uniString::utf8 const& pattern);
    // The message text of a key that is not an option, naming the nearest one.
    uniString::utf8 unknownKeyText(uniString::utf8 const& key) const;
    // " of `FILE'" while an included file is read, else empty.
    uniString::utf8 whereInFile() const;

    // Stream configurations; the callers hold the configuration lock.
    bool positionIsStream(unsigned long position) const;
    streamConfig recordAt(unsigned long position) const;
    // The position of the stream's values in the per-stream lists (streamConfigs.cpp); reads
    // the lists through their getters only, so it needs no lock.
    unsigned long streamPosition(unsigned long id) const;
    streamConfigs_t streamConfigsLocked() const;
    void removeStreamLocked(unsigned long id);
    // A deferred warning for each stream whose relay URL cannot be used (such a stream is not
    // relayed).
    void noteUnusableRelayURLsLocked();
    // Every per-stream option at the position back to its default, as never set.
    void forgetStreamPositionLocked(unsigned long position);

    mutable ZELT_namespace::mutex m_lock;
    optionMap_t m_optionTable;
    std::vector<uniString::utf8> m_deferredLogMessages;
    std::vector<uniString::utf8> m_valueErrors;
    std::map<uniString::utf8, uniString::utf8> m_pendingChanges;

    // The read_ member of every per-stream option by key: the rewrite writes only the stream
    // positions that were set.
    std::map<uniString::utf8, bool (config::*)(unsigned long) const> m_readTable;

    mutable std::mutex m_confFileLock;
    std::vector<uniString::utf8> m_confFile;
    std::atomic<bool> m_loaded{false};

    // Real paths of the files being read, outermost first: an include of one of them is a
    // loop and is skipped.
    std::vector<std::string> m_readStack;

    mutable std::mutex m_adminCSSLock;
    uniString::utf8 m_adminCSSCache;
};

// The process-wide configuration.
extern config globalConfig;

// The two version texts: 0.2.0.0 and 0.0.19.0.
std::pair<uniString::utf8, uniString::utf8> getVersionStrings();
