// The control socket's protocol, shared by the service and its clients: one
// JSON object a line, both ways (see README, "The control socket").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "DateTimeUnit.h"
#include "OperatorStatusUnit.h"

// "open", "not-open", ... as the status object names an encoder's state.
const char* EncoderStateName(TEncoderState state);
std::optional<TEncoderState> EncoderStateFromName(const std::string& name);

// "connecting", "starting", "alive", "down", "ended" as the status object names the key link's state.
const char* FiasLinkStateName(TFiasLinkState state);
std::optional<TFiasLinkState> FiasLinkStateFromName(const std::string& name);

// StampText's reverse (DateTimeUnit.h); nullopt for any other text.
std::optional<std::chrono::system_clock::time_point> ParseStampText(const std::string& text);

// The operator status part of the status object: listener, encoders, cards
// today, and the key link (state, peer, reason, since) when there is one.
void PutOperatorStatus(const TOperatorStatus& status, nlohmann::json& object);
// The operator status a status object describes; fields it lacks keep their defaults.
TOperatorStatus OperatorStatusFromJson(const nlohmann::json& object);

// The status object as readable lines (quarvelctl status).
std::string StatusText(const nlohmann::json& object);
// One line of it, for a change seen while watching.
std::string StatusSummary(const nlohmann::json& object);
