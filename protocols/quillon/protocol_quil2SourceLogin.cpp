// The Quillon 2 source's cipher exchange and login:
//   2.1 encoder -> 0x1009 "2.1"          server -> "ACK:" + cipher key (or "NAK:Version Error")
//   encoder     -> 0x1001 "v:sid:user:p" server -> "ACK:v:Allow", or "NAK:v:Deny" /
//                  ":Parse Error" / ":Version Error" / ":Sequence Error" and close
// A 2.1 password is the hexadecimal text of its XTEA encipherment under the key sent in clear
// just before: the exchange hides the password from a casual look at the traffic, no more.
// An address that keeps guessing waits before its password is judged (the source-login guard).
// Runs on the source's network thread. The password is never logged.
#include "protocols/quillon/protocol_quil2Source.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "protocols/passwordCheck.h"
#include "protocols/quillon/quil2SourceText.h"
#include "service/runner/connectionIO.h"
#include "service/stream/quilMessage.h"
#include "service/stream/xteaDecipher.h"

#include <algorithm>

namespace {

constexpr uint16_t cipherRequestType = quilType(quilMessageType::cipherRequest);
constexpr uint16_t loginType = quilType(quilMessageType::login);
constexpr int quillon21Type = 2;

} // namespace

runnable::timeSliceResult protocol_quil2Source::state_SendCrypto() {
    if (debugOn()) {
        logDebug("state_SendCrypto");
    }
    if (messageType() != cipherRequestType) {
        return outOfSequence(cipherRequestType);
    }
    // "2.1" and a zero byte; the frame's trailer is that byte when the payload is just "2.1".
    static const std::string version21("2.1");
    const bool is21 = payloadLength() >= version21.size() &&
                      std::equal(version21.begin(), version21.end(), payload()) &&
                      payload()[version21.size()] == 0;
    if (is21) {
        return sendReply("ACK:" + m_cipherKey.hideAsString(), cipherRequestType,
                         &protocol_quil2Source::state_ConfirmPasswordGet);
    }
    logErrorLimited(logPrefix + " Cipher request has bad version (" +
                    quil2SourceText::forLog(quil2SourceText::payloadText(m_inBuffer)) + ")");
    return sendReply("NAK:Version Error", cipherRequestType,
                     &protocol_quil2Source::state_ConfirmPasswordGet);
}

runnable::timeSliceResult protocol_quil2Source::state_ConfirmPasswordGet() {
    if (debugOn()) {
        logDebug("state_ConfirmPasswordGet");
    }
    return readNextMessage(&protocol_quil2Source::state_ConfirmPassword);
}

runnable::timeSliceResult protocol_quil2Source::refuseLogin(const uniString::utf8& logLine,
                                                            const char* what) {
    logErrorLimited(logLine);
    return sendReply("NAK:" + m_expectedVersion + what, loginType,
                     &protocol_quil2Source::state_CloseConnection);
}

// Another message where the cipher request or the login belongs: answered with its own type.
runnable::timeSliceResult protocol_quil2Source::outOfSequence(uint16_t expected) {
    logErrorLimited(logPrefix + " Out of sequence quil packet. Got " +
                    stringUtil::tos(messageType()) + " but expected " + stringUtil::tos(expected));
    return answer("NAK:" + m_expectedVersion + ":Sequence Error",
                  &protocol_quil2Source::state_CloseConnection);
}

runnable::timeSliceResult protocol_quil2Source::state_ConfirmPassword() {
    if (debugOn()) {
        logDebug("state_ConfirmPassword");
    }
    if (messageType() != loginType) {
        return outOfSequence(loginType);
    }
    const std::string badPacket = " Bad quil packet " + stringUtil::tos(loginType);
    const quil2SourceText::loginFields_t login =
        quil2SourceText::readLogin(quil2SourceText::payloadText(m_inBuffer));
    if (login.fieldsFound < 2) {
        return refuseLogin(logPrefix + badPacket + ". No version field.", ":Parse Error");
    }
    m_version = login.version;
    if (m_version != m_expectedVersion) {
        return refuseLogin(logPrefix + " Quil version of type " +
                               quil2SourceText::forLog(m_version) + " is not accepted. Expecting " +
                               m_expectedVersion,
                           ":Version Error");
    }
    if (login.fieldsFound < 3) {
        return refuseLogin(logPrefix + badPacket + ". No SID field.", ":Parse Error");
    }
    streamID = login.streamID;
    if (login.fieldsFound < 4) {
        return refuseLogin(logPrefix + badPacket + ". No UID field.", ":Parse Error");
    }
    m_userID = login.userID;
    m_password = login.password;
    if (m_configData.type == quillon21Type) {
        m_password = decipherHexString(login.password.data(), login.password.size(),
                                       m_cipherKey.data(), m_cipherKey.size());
    }
    // An address that keeps guessing waits before its password is judged; the wait holds only
    // this connection.
    return judgeLoginInTurn(m_srcAddress, &protocol_quil2Source::state_JudgePassword,
                            &protocol_quil2Source::state_RefuseUnjudged);
}

runnable::timeSliceResult protocol_quil2Source::state_RefuseUnjudged() {
    return sendReply("NAK:" + m_expectedVersion + ":Deny", loginType,
                     &protocol_quil2Source::state_CloseConnection);
}

runnable::timeSliceResult protocol_quil2Source::state_JudgePassword() {
    const uniString::utf8 expected = globalConfig.effective_stream_password(streamID);
    const uniString::utf8 refusal = logPrefix + " connection denied for user (" +
                                    quil2SourceText::forLog(m_userID) + ") on stream " +
                                    stringUtil::tos(streamID);
    if (expected.empty()) {
        // An empty expected password would let in any encoder that sends an empty one.
        return refuseLogin(refusal + ". No source password is configured.", ":Deny");
    }
    if (!passwordMatches(m_password, expected)) {
        loginFailed();
        return refuseLogin(refusal + ". Bad password.", ":Deny");
    }
    loginSucceeded();
    logInfo(logPrefix + " password accepted. Stream id is " + stringUtil::tos(streamID));
    logPrefix = srcLogString(m_srcAddress, m_srcPort, streamID);
    holdProgress(false);
    return sendReply("ACK:" + m_expectedVersion + ":Allow", loginType,
                     &protocol_quil2Source::state_StreamConfigurationGet);
}
