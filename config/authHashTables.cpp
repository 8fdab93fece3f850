// The credential tables and config::checkPasswords, which validates each stream's passwords
// and refills the tables. checkPasswords runs on the main thread at start-up and on a network
// thread after an administration reload; it takes authHashTablesLock, not the configuration
// lock, and reads the server-wide passwords of globalConfig. No password is ever logged.
#include "config/authHashTables.h"

#include "config/config.h"
#include "foundation/base64.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

#include <cstring>
#include <string>

std::map<unsigned long, uniString::utf8> passwordAuthHashes;
std::map<unsigned long, uniString::utf8> adminPasswordAuthHashes;
ZELT_namespace::mutex authHashTablesLock;

void base64EncodeCString(unsigned char const* input, char* output) {
    std::size_t const length = uniString::strlen(input);
    std::string const encoded = base64::encode<std::string>(input, input + length);
    std::memcpy(output, encoded.c_str(), encoded.size() + 1);
}

uniString::utf8 adminCredential(uniString::utf8 const& password) {
    return base64::encode<uniString::utf8>(uniString::utf8("admin:") + password);
}

// A stream without an admin password of its own takes the server-wide one, to which the
// start-up gives the value of password when the file gives no adminpassword (and which it
// refuses when the file gives both, equal). Such a stream is administered with its source
// password: no error.
bool config::adminIsTheServerPassword(unsigned long id, uniString::utf8 const& admin) const {
    return admin == globalConfig.adminPassword() && admin == globalConfig.password() &&
           stream_adminPassword(streamPosition(id)).empty();
}

bool config::checkPasswords(streamConfigs_t streams) {
    stackLock hold(authHashTablesLock);
    passwordAuthHashes.clear();
    adminPasswordAuthHashes.clear();
    uniString::utf8 const serverPassword = globalConfig.password();
    uniString::utf8 const serverAdminPassword = globalConfig.adminPassword();
    passwordAuthHashes[0] = adminCredential(serverPassword);
    adminPasswordAuthHashes[0] = adminCredential(serverAdminPassword);

    bool failed = false;
    for (auto const& stream : streams) {
        streamConfig const& record = stream.second;
        uniString::utf8 admin =
            record.adminPassword.empty() ? serverAdminPassword : record.adminPassword;
        uniString::utf8 const source = record.password.empty() ? serverPassword : record.password;
        std::string const streamText = logSection() + "Stream " + stringUtil::tos(record.ID);
        if (admin.empty()) {
            admin = source;
        } else if (admin == source && !adminIsTheServerPassword(record.ID, admin)) {
            postLogMessage(ZELT_logger::message::makeError(
                streamText +
                " cannot have matching passwords for `adminpassword' and `password'."));
            failed = true;
        }
        if (admin.empty()) {
            postLogMessage(ZELT_logger::message::makeError(
                streamText + " does not have any passwords specified."));
            failed = true;
        }
        passwordAuthHashes[stream.first] = adminCredential(source);
        adminPasswordAuthHashes[stream.first] = adminCredential(admin);
    }
    return failed;
}
