// Stream writes: every piece of audio a feeder hands over lands once in the ring, recorded in the
// Quillon write table (the type and cap its messages get), after the metadata messages waiting
// for it, which go in-band for the Quillon listeners; pass-through frames go in-band too. The
// ring's waiting listeners are woken. The writes also measure the rate the feeder delivers, which
// paces the backup file of a stream whose source announced no bit rate. Hot path of the feeder's
// network thread: no allocation (but for an in-band item), no logging except for a malformed
// frame, and each lock held only for a swap, a position update or a wake-up.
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
    _writeToRing(data, length, static_cast<uint16_t>(streamQuilDataType() & 0xFFFF), _quilCap());
    _refreshMetadataWindows();
    _directoryUpdateCheck();
}

// A frame with audio is one write of its payload, one message of its own type and length for the
// Quillon listeners; an empty one carries nothing a v1 listener gets, so it goes to the Quillon
// listeners in-band.
void streamData::writeQuilData(std::vector<unsigned char> const& frame) {
    if (_frameLengthMatches(frame, "writeQuilData") && !frame.empty()) {
        uint16_t const payloadLength = quilFramePayloadLength(frame.data());
        if (payloadLength != 0) {
            _writeToRing(frame.data() + quilFrameHeaderSize, payloadLength,
                         quilFrameType(frame.data()), payloadLength);
        } else {
            _writeInBand(frame);
        }
        _refreshMetadataWindows();
    }
    _directoryUpdateCheck();
}

void streamData::writeQuilPassThruData(std::vector<unsigned char> const& frame) {
    if (!_frameLengthMatches(frame, "writeQuilPassThruData") || frame.empty()) {
        return;
    }
    _writeInBand(frame);
    _refreshMetadataWindows();
}

// The frame goes out in-band at the write position, after the metadata waiting there; the
// ring's listeners are woken (the v1 ones find nothing new and wait again).
void streamData::_writeInBand(std::vector<unsigned char> const& frame) {
    uint32_t const at = m_kx1.writerPosition();
    m_quil.layInPendingMetadata(at);
    m_quil.addInBand(at, streamQuilForm::bothForms, frame);
    m_kx1.wakeWaiters();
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

// --- the ring ---

// formQuilMessageInBuffer's rule: at most the stream's largest payload, never above a frame's.
uint16_t streamData::_quilCap() const {
    int const maxPayload = streamMaxQuilPayloadSize();
    return maxPayload > 0 ? static_cast<uint16_t>(std::min<unsigned long>(
                                static_cast<unsigned long>(maxPayload), quilMaxPayload))
                          : 0;
}

// The metadata waiting for this write goes in-band first; the write is recorded before its bytes
// are published, so a Quillon listener finds the record of every byte it sees. An empty write
// still records a start position, as every raw write does, and wakes the listeners when it laid
// metadata in.
void streamData::_writeToRing(unsigned char const* data, unsigned long length, uint16_t type,
                              uint16_t cap) {
    uint32_t const at = m_kx1.writerPosition();
    bool const metadataLaidIn = m_quil.layInPendingMetadata(at);
    if (length != 0) {
        m_quil.recordWrite({at, static_cast<uint32_t>(at + length), type, cap});
    }
    m_kx1.write(data, length, true);
    if (length != 0) {
        m_kx1.wakeWaiters();
        _measureDeliveredRate(length);
    } else if (metadataLaidIn) {
        m_kx1.wakeWaiters();
    }
}

// The metadata positions follow the write position into the ring's window.
void streamData::_refreshMetadataWindows() {
    m_kx1.refreshMetadataWindow();
    m_quil.refreshMetadataWindow(m_kx1.writerPosition());
}
