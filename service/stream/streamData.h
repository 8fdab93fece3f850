// streamData: one stream of the server, found by stream ID in a process-wide registry.
// It holds the stream's information, its one audio ring (the kx1 channel: raw audio with its
// start positions, positioned metadata and wake-up list), the Quillon form of that ring
// (streamQuilForm: the writes' table, the in-band messages and the 0x3901/0x3902 metadata, in
// kx1 positions), the intro and backup files and the directory state. Every listener reads the
// one ring and waits on its channel: v1 and RTMP listeners take its bytes, Quillon 2 listeners
// frame them as messages (quilFramer).
//
// Threads: one feeder (source or relay) writes a stream, on its network thread; listeners on
// any network thread read the rings without making the writer wait; pages, the administration
// and the shutdown look streams up. Users hold counted references (createNewStream /
// accessStream, given back by streamSourceLost / streamClientLost); a killed stream is marked
// dead and deleted when its last reference is given back.
//
// Lock order: the registry lock, then a stream's stream lock, then one lock of the channel or
// the Quillon form (its ring, metadata, wait or in-band lock; never two of those together), then a
// network thread's own lock (a wake-up hands the woken listeners to their threads under the wait
// lock).
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"
#include "service/stream/specialFileData.h"
#include "service/stream/streamChannel.h"
#include "service/stream/streamInfo.h"
#include "service/stream/streamQuilForm.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <vector>

class streamData {
public:
    typedef streamRingBuffer ringBuffer_t;
    typedef streamDataTypes::streamInfo streamInfo;
    typedef streamDataTypes::quilConfigData_t quilConfigData_t;
    typedef streamDataTypes::sourceDescription_t sourceDescription_t;
    typedef streamDataTypes::songHistoryInfo songHistoryInfo;
    typedef streamDataTypes::kx1MetadataAndExtensionInfo kx1MetadataAndExtensionInfo;
    typedef streamDataTypes::kx1MetadataEntry kx1MetadataEntry;
    typedef streamDataTypes::specialFileData specialFileData;
    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

    // --- registry (each takes the registry lock) ---

    // Creates the stream of that ID for a new source, or hands over the existing one when it
    // has no source and the format is unchanged. Null when a source is already attached. The
    // result carries one reference, given back with streamSourceLost. Throws when the stream
    // cannot be built (its ring buffers cannot be allocated). The source is described by its
    // v1 headers or its announced Quillon configuration, and by what it tells of itself.
    static streamData* createNewStream(unsigned long id, headerMap_t const& headers,
                                       sourceDescription_t const& source);
    static streamData* createNewStream(unsigned long id, quilConfigData_t const& configData,
                                       sourceDescription_t const& source);
    // The same with the description's values one by one.
    static streamData* createNewStream(unsigned long id, uniString::utf8 const& authhash,
                                       headerMap_t const& headers,
                                       uniString::utf8 const& sourceAddress, int sourcePort,
                                       urlUtils::urlBuilder const& streamURL,
                                       uniString::utf8 const& relayURL, unsigned long maxUsers,
                                       bool allowPublicRelay) {
        return createNewStream(
            id, headers,
            {authhash, sourceAddress, sourcePort, streamURL, relayURL, maxUsers, allowPublicRelay});
    }
    static streamData* createNewStream(unsigned long id, uniString::utf8 const& authhash,
                                       quilConfigData_t const& configData,
                                       uniString::utf8 const& sourceAddress, int sourcePort,
                                       urlUtils::urlBuilder const& streamURL,
                                       uniString::utf8 const& relayURL, unsigned long maxUsers,
                                       bool allowPublicRelay) {
        return createNewStream(
            id, configData,
            {authhash, sourceAddress, sourcePort, streamURL, relayURL, maxUsers, allowPublicRelay});
    }

    // A reference on the live stream of that ID (given back with streamClientLost), or null.
    static streamData* accessStream(unsigned long id);
    static streamData* accessStream(unsigned long id, bool& sourceConnected);
    static void streamClientLost(streamData* stream);
    static void streamSourceLost(streamData* stream);
    static bool isSourceConnected(streamData* stream);
    static void getStreamInfo(unsigned long id, bool& sourceConnected, bool& listed,
                              streamInfo& info);
    static uniString::utf8 getStreamContentType(unsigned long id);
    static bool streamHasSourceInfo(unsigned long id);
    // Every stream object, live and dead.
    static unsigned long totalStreams();
    // The ID of the n-th live stream in ascending ID order, 0 past the end.
    static unsigned long enumStreams(unsigned long n);
    static void killStreamByID(unsigned long id);
    static void killAllStreams();
    static void updateSourceInfo(streamData* stream, uniString::utf8 const& authhash,
                                 unsigned long maxUsers);

    // The stream ID, 0 once the stream is dead.
    unsigned long ID() const;

    // Whether the stream was killed. Read without the stream lock (the flag is atomic): every
    // listener asks at each of its time slices.
    bool isDead() const;
    // Whether a source feeds the stream: isSourceConnected without the registry lock, for the
    // listeners' streaming states. Losing the source and killing the stream wake every waiting
    // listener, so a listener that sees a change here has just been woken.
    bool sourceAttached() const { return m_sourceAttached.load(); }
    // The rate a listener sends the backup file at, in bytes per second: the stream's bit rate,
    // or the rate the source was delivering when the source announced none (or, before any
    // measure, fallbackBackupByteRate).
    uint32_t backupByteRate() const;
    static constexpr uint32_t fallbackBackupByteRate = 16000; // 128 kbit/s
    // What a ring must hold whatever the buffer options say, so that every listener can play:
    // several of the largest writes a feeder makes in one pass (a v1 source's or a relay's
    // per-slice maximum; a Quillon message is smaller), plus the audio a listener lets gather
    // before it sends (the gather period, a timer grain and room to spare).
    static constexpr uint32_t largestSourceWrite = 65536;
    static constexpr uint32_t sourceWritesHeld = 4;
    static constexpr std::chrono::milliseconds gatherHeld{500};
    // The smallest ring request for a stream of that bit rate (kbit/s; 0 for none announced).
    static uint64_t smallestRingRequest(int bitrate);
    // Unit tests of wraps and laps use rings of a few KiB, far below that smallest one.
    static void allowSmallRingsForTesting(bool allow);
    // The time between the feeder's writes, smoothed over the last few; 0 before two writes.
    // Listeners let writes that come often gather before they send them.
    std::chrono::microseconds writeSpacing() const {
        return std::chrono::microseconds(m_writeSpacingUs.load());
    }
    // The bytes a second the feeder writes into the kx1 ring: the smoothed length of its writes
    // over their smoothed spacing; 0 before two writes. Listeners keep a gather shorter than the
    // time their ring takes to fill.
    uint64_t writeByteRate() const;

    // --- stream information (each under the stream lock) ---

    bool streamReset() const;
    bool streamPublic() const;
    int streamBitrate() const;
    int streamAvgBitrate() const;
    int streamMaxBitrate() const;
    int streamQuilDataType() const;
    int streamMaxQuilPayloadSize() const;
    uniString::utf8 streamName() const;
    uniString::utf8 streamGenre() const;
    uniString::utf8 streamURL() const;
    uniString::utf8 streamContentType() const;
    uniString::utf8 streamBackupServer() const;
    void getAllInfo(streamInfo& info) const;
    bool allowPublicRelay() const;
    void streamSetMimeType(uniString::utf8 const& mimeType);

    specialFileData& getIntroFile() { return m_introFile; }
    specialFileData& getBackupFile() { return m_backupFile; }

    // --- the ring: every listener reads and waits on its channel ---

    kx1Channel_t& kx1Channel() { return m_kx1; }
    // What the Quillon 2 listeners frame the ring's bytes with.
    streamQuilForm const& quilForm() const { return m_quil; }

    // --- the ring (forwarders to the channel) ---

    ringBuffer_t getKx1RingBuffer() const { return m_kx1.ring(); }
    // A ring's write position without the ring lock, for a reader's test of whether anything
    // was written beyond its position; the bytes are read through the ring record.
    uint32_t getKx1WritePosition() const { return m_kx1.writePosition(); }
    uint32_t getKx1StartPosition() const { return m_kx1.startPosition(); }

    // --- writes (the feeder's thread) ---

    void writeKx1Data(unsigned char const* data, unsigned long length);
    // One complete Quillon audio message frame; a frame whose length field does not match
    // its size is dropped with an error line.
    void writeQuilData(std::vector<unsigned char> const& frame);
    void writeQuilPassThruData(std::vector<unsigned char> const& frame);

    // --- positioned metadata and song history ---

    void addKx1MetadataAtCurrentPosition(uniString::utf8 const& title);
    // A feeder whose titles come inside the audio (a v1 relay's upstream) says, before a write
    // that ends at a metadata point, that the title of that point is still to come, and once it
    // stored it (or found none) that it came. Until then a listener whose own block falls due
    // exactly there waits for the next write instead of sending the title before it.
    void expectKx1TitleAt(uint32_t position) {
        m_kx1TitleDueAt = position;
        m_kx1TitleDue = true;
    }
    void kx1TitleCame() { m_kx1TitleDue = false; }
    bool kx1TitleMayComeAt(uint32_t position) const {
        return m_kx1TitleDue && m_kx1TitleDueAt == position;
    }
    void addQuilMetadataAtCurrentPosition(unsigned short type,
                                          std::vector<unsigned char> const& payload);
    kx1MetadataAndExtensionInfo getKx1Metadata(uint32_t position) const;
    // The same as the shared record, with its ICY block; null when none is in force. A copy of
    // the pointer only: the listeners' hot path takes this one.
    std::shared_ptr<const kx1MetadataEntry> getKx1MetadataEntry(uint32_t position) const {
        return m_kx1.metadataAt(position);
    }
    // The 0x3901 (Quillon 2.0) and 0x3902 (2.1) metadata messages in force at a kx1 position.
    std::vector<unsigned char> getKx2Metadata(uint32_t position) const {
        return m_quil.metadataAt(streamQuilForm::form20, position);
    }
    std::vector<unsigned char> getKx21Metadata(uint32_t position) const {
        return m_quil.metadataAt(streamQuilForm::form21, position);
    }
    void clearCachedMetadata();
    void trimSongHistory();

    // --- listener wake-ups (forwarders to the channels; the listener's thread) ---

    // Leaves the ring's wake-up list (a listener's destructor; nothing happens when it is not
    // there). Joining it is the channel's (scheduleWakeUp).
    void unscheduleKx1WakeUp(wakeUpEntry& entry) { m_kx1.unscheduleWakeUp(entry); }

    // Makes the next ring allocation fail, as an exhausted memory would.
    static void failRingAllocationForTesting(bool fail);
    // Moves the ring's write position, as if that many bytes had been written before
    // (before the first write).
    void seedRingPositionsForTesting(uint32_t pos);
    // The clock the delivered rate is measured with; null restores the steady clock.
    typedef std::chrono::steady_clock::time_point (*deliveryClock_t)();
    static void setDeliveryClockForTesting(deliveryClock_t clock);
    // The source's delivered rate over its last whole measuring window, 0 before one.
    uint32_t deliveredByteRateForTesting() const { return m_kx1DeliveredRate.load(); }

private:
    streamData(unsigned long id, headerMap_t const& headers, sourceDescription_t const& source);
    streamData(unsigned long id, quilConfigData_t const& configData,
               sourceDescription_t const& source);
    ~streamData();
    streamData(streamData const&) = delete;
    streamData& operator=(streamData const&) = delete;

    // Registry internals; the caller holds the registry lock. C is what the source announces:
    // its header map or its Quillon configuration.
    template <typename C>
    static streamData* _createStreamOfType(unsigned long id, C const& announced,
                                           sourceDescription_t const& source);
    template <typename C>
    static streamData* _createNewStream(unsigned long id, C const& announced,
                                        sourceDescription_t const& source);
    static streamData* _accessStream(unsigned long id);
    static streamData* _reduceReferenceCount(streamData* stream);
    static void _killStreamAt(std::map<unsigned long, streamData*>::iterator at);
    static void _killStreamByID(unsigned long id);
    static void _killStream(streamData* stream);
    void _kill();
    void _fillFromSource(unsigned long id, headerMap_t const& headers,
                         sourceDescription_t const& source);
    void _fillFromSource(unsigned long id, quilConfigData_t const& configData,
                         sourceDescription_t const& source);

    // Stream information fills and the format comparison; each takes the stream lock.
    void _kx1HeadersToStreamInfo(unsigned long id, headerMap_t const& headers,
                                 sourceDescription_t const& source);
    void _quilConfigToStreamInfo(unsigned long id, quilConfigData_t const& configData,
                                 sourceDescription_t const& source);
    void _fillSourceArguments(sourceDescription_t const& source);
    void _applyPublicOverrideAndDataType(unsigned long id);
    bool _sourceFormatUnchanged(headerMap_t const& headers) const;
    bool _sourceFormatUnchanged(quilConfigData_t const& configData) const;
    // The announced content type in the stream's own form.
    static uniString::utf8 _announcedContentType(headerMap_t const& headers);
    static uniString::utf8 _announcedContentType(quilConfigData_t const& configData);
    // A new source of another format replaces the stream: its listeners are closed, and the
    // log says so and why.
    void _logFormatChangeClosing(uniString::utf8 const& announced,
                                 sourceDescription_t const& source) const;

    // Rings and special files, from the constructors.
    void _setupBuffers();
    // Writes: the bytes into the ring, recorded in the Quillon write table first (their messages'
    // type and cap), after the metadata messages waiting for them.
    void _writeToRing(unsigned char const* data, unsigned long length, uint16_t type, uint16_t cap);
    // The cap of a raw write's messages: the stream's largest payload, 0 for none.
    uint16_t _quilCap() const;
    // A whole frame for the Quillon listeners alone (pass-through, or audio without a payload),
    // checked by the caller.
    void _writeInBand(std::vector<unsigned char> const& frame);
    bool _frameLengthMatches(std::vector<unsigned char> const& frame, char const* operation);
    void _refreshMetadataWindows();
    // After a kx1 write: the delivered rate over windows of deliveredRateWindow, and the
    // writes' spacing.
    void _measureDeliveredRate(unsigned long length);
    void _measureWriteSpacing(std::chrono::steady_clock::time_point now, unsigned long length);

    // Metadata: every arrival in the three forms.
    void _storeMetadataForms(char const* operation, uniString::utf8 const& x3901,
                             uniString::utf8 const& x3902,
                             kx1MetadataAndExtensionInfo const& kx1Value);
    std::vector<unsigned char> _cutMetadata(uniString::utf8 const& document, int type);
    void _takeEncoderAndExtensionTitles(uniString::utf8 const& x3902);
    void _takeSoonTitle(uniString::utf8 const& x3902);
    void _addToSongHistory(uniString::utf8 const& title);
    // True (and the arrival becomes the one in force) unless it equals the one in force.
    bool _isNewArrival(std::string key);
    // A source that takes the stream over starts without a title: the empty title is in force
    // from its first byte in every ring, and no song is added to the history.
    void _clearTitleForNewSource();
    // Titles the channels' bounds dropped: one warning a second at most, with how many.
    void _reportDroppedTitles(size_t dropped);
    unsigned long _songHistoryLimit() const;
    void _postMetadataDebugLines(char const* operation);

    // Wakes every listener waiting on any ring: the source has gone or the stream died, which
    // no ring write would tell them.
    void _wakeAllListeners();
    // The source flag and its lock-free mirror, with the feeder to wake (null when detached);
    // the caller holds the registry lock.
    static void _setSourceFlag(streamData* stream, bool attached, wakeUpEntry* feeder = nullptr);
    // A source attaches: each ring notes where that source's first write begins.
    void _sourceAttaches();

    // Directory hooks (streamDataDirectory.cpp); the plain forms expect the stream lock held.
    bool _takesPartInDirectory() const;
    unsigned long _directoryUserLimit() const;
    void _yp2Add();
    void _yp2AddLocked();
    void _yp2Remove();
    void _yp2RemoveLocked();
    void _yp1Add();
    void _yp1Remove();
    void _yp1RemoveLocked();
    void _yp2UpdateCheck();
    void _yp1UpdateCheck();
    bool _yp2Listed();
    bool _yp1HasServerID() const;
    void _directoryUpdateCheck();

    std::string _identity() const;

    // --- registry ---
    static ZELT_namespace::mutex s_registryLock;
    static std::map<unsigned long, streamData*> s_streamMap;
    static std::set<streamData*> s_streams;
    static std::map<streamData*, int> s_referenceCounts;
    static std::map<streamData*, bool> s_sourceFlags;
    // The intro and backup files every stream loads through, held once per file (own lock).
    static streamDataTypes::specialFileCache s_specialFiles;

    // --- the stream ---
    mutable ZELT_namespace::mutex m_stateLock; // the stream lock
    streamInfo m_streamInfo;
    unsigned long const m_ID;
    std::atomic<bool> m_dead{false};
    std::atomic<bool> m_sourceAttached{false}; // follows the registry's source flag
    // The attached feeder's wake-up, under the registry lock: set when a source creates or takes
    // the stream over, cleared when it gives the stream up (before it is destroyed), woken by a
    // kill.
    wakeUpEntry* m_feeder = nullptr;
    time_t m_lastReportTime = 0;
    int m_reportInterval = 0;
    bool m_yp1Added = false;
    bool m_yp1Removed = false;
    uniString::utf8 m_lastReportedTitle;
    unsigned int m_yp2Key = 0;
    time_t m_titleDropWarnedAt = 0;         // the second of the last warning
    unsigned long m_titlesDroppedSince = 0; // dropped since then, not yet reported
    // The last title or Quillon document that arrived (its shape and bytes), under the stream
    // lock: an arrival equal to it is a repeat, not a new song.
    std::string m_arrivalInForce;
    specialFileData m_introFile;
    specialFileData m_backupFile;

    // --- one channel per listener family ---
    kx1Channel_t m_kx1;
    // The point whose title the feeder has still to store (expectKx1TitleAt); set before the
    // write that reaches it, cleared after the title, so a reader that sees the write sees it.
    std::atomic<uint32_t> m_kx1TitleDueAt{0};
    std::atomic<bool> m_kx1TitleDue{false};
    streamQuilForm m_quil;
    // The delivered rate: a window opened at a kx1 write position and time (writer's thread).
    bool m_rateWindowOpen = false;
    uint32_t m_rateWindowPos = 0;
    std::chrono::steady_clock::time_point m_rateWindowStart{};
    std::atomic<uint32_t> m_kx1DeliveredRate{0}; // bytes per second, 0 before a whole window
    // The writes' spacing (writer's thread; the smoothed value published for the listeners).
    bool m_wroteBefore = false;
    std::chrono::steady_clock::time_point m_lastWriteTime{};
    std::atomic<int64_t> m_writeSpacingUs{0};
    std::atomic<int64_t> m_writeLength{0}; // bytes, smoothed as the spacing is
};
