// Stream writes: every piece of audio a feeder hands over lands in all three rings (raw bytes in
// kx1, Quillon messages in kx2 and kx21, pending metadata laid in just ahead of it), and each
// ring's waiting listeners are woken. The conversions between the forms are here; writing into
// one ring, laying its metadata in and waking its listeners are the ring's channel's. The raw
// writes also measure the rate the feeder delivers, which paces the backup file of a stream whose
// source announced no bit rate. Hot path of the feeder's network thread: no allocation (one stack
// scratch buffer), no logging except for a malformed frame, and each lock held only for a swap, a
// position update or a wake-up.
#include "service/stream/streamData.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "service/stream/quilMessage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

// Packing raw audio into messages uses one scratch buffer of the largest frame.
constexpr unsigned long scratchSize = quilMaxFrame;

// The source's delivered rate is taken over windows this long: long enough to even out the
// feeder's own bursts, short enough to follow a source that changes its rate.
constexpr std::chrono::milliseconds deliveredRateWindow{2000};
// Bit rates announced above this are taken as this (a peer may announce any number).
constexpr int64_t largestBackupKbps = 100000;

std::atomic<streamData::deliveryClock_t> deliveryClock{nullptr};

std::chrono::steady_clock::time_point deliveryNow() {
    const streamData::deliveryClock_t clock = deliveryClock.load();
    return clock ? clock() : std::chrono::steady_clock::now();
}

} // namespace

void streamData::writeKx1Data(unsigned char const* data, unsigned long length) {
    _writeKx1ToKx1Buffer(data, length);
    _writeKx1ToQuilBuffer(data, length, m_kx2);
    _writeKx1ToQuilBuffer(data, length, m_kx21);
    _refreshMetadataWindows();
    _directoryUpdateCheck();
}

void streamData::writeQuilData(std::vector<unsigned char> const& frame) {
    if (_frameLengthMatches(frame, "writeQuilData")) {
        _writeQuilToKx1Buffer(frame);
        _writeQuilToQuilBuffer(frame, m_kx2);
        _writeQuilToQuilBuffer(frame, m_kx21);
        _refreshMetadataWindows();
    }
    _directoryUpdateCheck();
}

void streamData::writeQuilPassThruData(std::vector<unsigned char> const& frame) {
    if (!_frameLengthMatches(frame, "writeQuilPassThruData")) {
        return;
    }
    _writeQuilToQuilBuffer(frame, m_kx2);
    _writeQuilToQuilBuffer(frame, m_kx21);
    _refreshMetadataWindows();
}

// An empty vector passes (it is ignored by the writes); any other frame must hold exactly the
// payload its length field gives.
bool streamData::_frameLengthMatches(std::vector<unsigned char> const& frame,
                                     char const* operation) {
    if (frame.empty()) {
        return true;
    }
    if (frame.size() >= quilFrameOverhead &&
        frame.size() == quilFramePayloadLength(frame.data()) + quilFrameOverhead) {
        return true;
    }
    std::string text = _identity() + " " + operation + " Could not write frame of " +
                       stringUtil::tos(frame.size()) + " bytes";
    if (frame.size() >= 6) {
        text += " with a payload length field of " +
                stringUtil::tos(quilFramePayloadLength(frame.data()));
    }
    logError(text + " to stream " + stringUtil::tos(m_ID));
    return false;
}

void streamData::_directoryUpdateCheck() {
    if (globalConfig.yp2()) {
        _yp2UpdateCheck();
    } else {
        _yp1UpdateCheck();
    }
}

// --- the delivered rate ---

void streamData::setDeliveryClockForTesting(deliveryClock_t clock) {
    deliveryClock = clock;
}

// Each write moves the smoothed spacing and length an eighth of the way towards its own.
void streamData::_measureWriteSpacing(std::chrono::steady_clock::time_point now,
                                      unsigned long length) {
    const int64_t lengthBefore = m_writeLength.load();
    const int64_t bytes = static_cast<int64_t>(length);
    m_writeLength = lengthBefore == 0 ? bytes : lengthBefore + (bytes - lengthBefore) / 8;
    if (m_wroteBefore) {
        const int64_t spacing =
            std::chrono::duration_cast<std::chrono::microseconds>(now - m_lastWriteTime).count();
        const int64_t before = m_writeSpacingUs.load();
        m_writeSpacingUs = before == 0 ? spacing : before + (spacing - before) / 8;
    }
    m_wroteBefore = true;
    m_lastWriteTime = now;
}

// One clock read and a few additions per write; only the writer's thread touches the window.
uint64_t streamData::writeByteRate() const {
    const int64_t spacingUs = m_writeSpacingUs.load();
    const int64_t length = m_writeLength.load();
    if (spacingUs <= 0 || length <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(length) * 1000000 / static_cast<uint64_t>(spacingUs);
}

void streamData::_measureDeliveredRate(unsigned long length) {
    const auto now = deliveryNow();
    _measureWriteSpacing(now, length);
    const uint32_t pos = m_kx1.writerPosition();
    if (!m_rateWindowOpen) {
        m_rateWindowOpen = true;
        m_rateWindowPos = pos;
        m_rateWindowStart = now;
        return;
    }
    const auto elapsed = now - m_rateWindowStart;
    if (elapsed < deliveredRateWindow) {
        return;
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const uint64_t rate = static_cast<uint64_t>(pos - m_rateWindowPos) * 1000 / ms;
    m_kx1DeliveredRate = static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
    m_rateWindowPos = pos;
    m_rateWindowStart = now;
}

uint32_t streamData::backupByteRate() const {
    const int64_t kbps = std::min<int64_t>(streamBitrate(), largestBackupKbps);
    if (kbps > 0) {
        return static_cast<uint32_t>(kbps * 1000 / 8);
    }
    const uint32_t measured = m_kx1DeliveredRate.load();
    return measured != 0 ? measured : fallbackBackupByteRate;
}

// --- kx1 ---

void streamData::_writeKx1ToKx1Buffer(unsigned char const* data, unsigned long length) {
    m_kx1.write(data, length, true);
    if (length != 0) {
        m_kx1.wakeWaiters();
        _measureDeliveredRate(length);
    }
}

void streamData::_writeQuilToKx1Buffer(std::vector<unsigned char> const& frame) {
    if (frame.empty()) {
        return;
    }
    unsigned long const payloadLength = quilFramePayloadLength(frame.data());
    if (payloadLength == 0) {
        return;
    }
    m_kx1.write(frame.data() + 6, payloadLength, true);
    m_kx1.wakeWaiters();
    _measureDeliveredRate(payloadLength);
}

// --- kx2 and kx21 ---

void streamData::_writeKx1ToQuilBuffer(unsigned char const* data, unsigned long length,
                                       quilChannel_t& channel) {
    bool const metadataLaidIn = channel.layInPendingMetadata();
    int const dataType = streamQuilDataType();
    int const maxPayload = streamMaxQuilPayloadSize();
    unsigned long const cap = maxPayload > 0 ? static_cast<unsigned long>(maxPayload) : 0;
    unsigned char scratch[scratchSize];
    bool const wake = length != 0 || metadataLaidIn;
    while (length != 0) {
        unsigned long const left =
            formQuilMessageInBuffer(data, length, cap, dataType, scratch, scratchSize);
        unsigned long const written = length - left;
        if (written == 0) {
            break; // a maximum payload of 0 leaves no way to pack the audio
        }
        channel.write(scratch, written + quilFrameOverhead, true);
        data += written;
        length = left;
    }
    if (wake) {
        channel.wakeWaiters();
    }
}

void streamData::_writeQuilToQuilBuffer(std::vector<unsigned char> const& frame,
                                        quilChannel_t& channel) {
    if (frame.empty()) {
        return; // the pending metadata stays pending
    }
    channel.layInPendingMetadata();
    channel.write(frame.data(), frame.size(), true);
    channel.wakeWaiters();
}

// The metadata positions follow the write positions into each ring's window.
void streamData::_refreshMetadataWindows() {
    m_kx1.refreshMetadataWindow();
    m_kx2.refreshMetadataWindow();
    m_kx21.refreshMetadataWindow();
}
