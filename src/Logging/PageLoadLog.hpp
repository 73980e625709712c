// The page-load log: one row per processed page in the `pageloads` table of
// the log database of the character and ascension that the row's status after
// names (the file is named and opened by the session's withLogDb). A row holds
// the load time, the status replies before and after, the "character",
// "ascension" and "day" maps before and after, the session key, the requested
// URI, the parameters (NULL when the request had none), the retrieved URI and
// the page text as fetched.
#pragma once

#include <optional>
#include <string>

#include "Qel/Clock.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// Queues the row without waiting for it. Refuses (throws) a request whose state
// is not loaded, whose session state lacks "character" or "ascension number",
// or that has no session key; a missing state snapshot fails the row on the
// worker with InternalError "Invalid state while logging". The file is named
// from statusAfter's document, the one its other readers share.
void log_page_load(const RefType& ref, const std::string& statusBefore, const ZonedTime& time,
                   const std::optional<StateMaps>& stateBefore, const Uri& requestedUri,
                   const std::optional<ParamList>& params, const Uri& retrievedUri, std::string pageText,
                   const StatusReply& statusAfter, const std::optional<StateMaps>& stateAfter);

// Queues the row statement with the item's ten values; does not wait.
void write_log_item(const RefType& ref, const LogItem& item);

}  // namespace tarnwick
