#include "Logging/PageLoadLog.hpp"

#include <utility>
#include <vector>

#include "Logging.hpp"
#include "Qel/Util.hpp"
#include "State/StateStore.hpp"

namespace tarnwick {

namespace {

const std::string insertRow =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

std::string storedState(const std::optional<StateMaps>& maps) {
    if (!maps) {
        throw InternalError("Invalid state while logging");
    }
    return printed(std::vector<std::pair<std::string, StateMap>>{
        {"character", maps->character}, {"ascension", maps->ascension}, {"day", maps->day}});
}

DbParams storedForms(const LogItem& item) {
    return DbParams{
        printed(item.liTime),
        item.liStatusBefore,
        item.liStatusAfter,
        storedState(item.liStateBefore),
        storedState(item.liStateAfter),
        item.liSessionId,
        loggedUri(item.liRequestedUrl),
        item.liParameters ? std::optional<std::string>(printed(withoutPasswords(*item.liParameters))) : std::nullopt,
        loggedUri(item.liRetrievedUrl),
        item.liPageText,
    };
}

// The row's values are part of its statement: a value that cannot be stored is
// reported like a failing statement.
DbParams storedFormsReported(const LogItem& item) {
    try {
        return storedForms(item);
    } catch (...) {
        printLine("db exception: " + printedException(std::current_exception()));
        printLine("  for query: " + insertRow);
        throw;
    }
}

// The file is named from the status after the page, the one the row records,
// not from whatever epoch is current by now (after a logout it has none).
void writeRow(const RefType& ref, LogItem item, const StatusReply& statusAfter) {
    const RefType rowRef = refOnEpoch(ref, statusEpochWith(statusAfter));
    refSessionData(ref).withLogDb(rowRef, [item = std::move(item)](sqlite3* db) {
        dbExec(db, insertRow, storedFormsReported(item));
    });
}

}  // namespace

void log_page_load(const RefType& ref, const std::string& statusBefore, const ZonedTime& time,
                   const std::optional<StateMaps>& stateBefore, const Uri& requestedUri,
                   const std::optional<ParamList>& params, const Uri& retrievedUri, const std::string& pageText,
                   const StatusReply& statusAfter, const std::optional<StateMaps>& stateAfter) {
    if (!ref.stateValid) {
        printLine("State invalid while logging and trying to get session state");
    }
    const StateMap session = loadedStateOf(ref).second.session;
    for (const char* variable : {"character", "ascension number"}) {
        if (!session.contains(variable)) {
            throw InternalError(std::string("No session state variable ") + printed(variable) + " while logging");
        }
    }
    writeRow(ref,
             LogItem{time, statusBefore, statusAfter.text(), stateBefore, stateAfter, requestSessionKey(ref),
                     requestedUri, params, retrievedUri, pageText},
             statusAfter);
}

void write_log_item(const RefType& ref, const LogItem& item) { writeRow(ref, item, item.liStatusAfter); }

}  // namespace tarnwick
