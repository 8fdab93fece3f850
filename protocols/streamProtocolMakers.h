// Registers the source protocol classes of this folder with the sniffer's hand-over
// (service/protocolFactory.h). Called once by the program's entry, before any network thread.
#pragma once

void installStreamProtocolMakers();
