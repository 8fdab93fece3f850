// ringReader: joining and leaving a channel's readers, on the listener's network thread.
#include "service/stream/ringReader.h"

#include "service/stream/streamChannel.h"

void ringReader::bind(streamChannelBase& channel) {
    leave();
    channel.join(*this);
    m_channel = &channel;
}

void ringReader::leave() {
    if (m_channel == nullptr) {
        return;
    }
    m_channel->leave(*this);
    m_channel = nullptr;
}
