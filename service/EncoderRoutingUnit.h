// Which encoder carries out a PMS peer's door lock requests: encoder N when
// the peer is one of the workstations of [EncoderN], encoder 1 otherwise.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "PeerFilterUnit.h"

// Encoder numbers with the peers routed to each, in the order of the option file.
using TEncoderRoutes = std::vector<std::pair<int, TPeerFilter>>;

// The routes of the [EncoderN] sections' Workstations (Option->Encoders).
// Names that give no address are skipped and appended to `unresolved` as
// "N:name".
TEncoderRoutes EncoderRoutesFromOptions(const TPeerFilter::TResolver& resolve,
                                        std::vector<std::string>* unresolved = nullptr);
// Installs the routes every later request follows (the listener's start).
void SetEncoderRoutes(TEncoderRoutes routes);
// The encoder of a peer address as the listener reports it; 1 for a peer
// listed nowhere or an address that does not parse.
int EncoderForPeer(const std::string& peerAddress);
// Every listed workstation, comma-separated: each is an allowed peer.
std::string AllWorkstations();
