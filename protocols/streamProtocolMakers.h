// Registers the protocol classes of this folder that the sniffer starts with its hand-over
// (service/protocolFactory.h), and the relay connector with the start-up's relay hand-over
// (service/relayStarter.h). Called once by the program's entry, before any network thread.
#pragma once

void installStreamProtocolMakers();
