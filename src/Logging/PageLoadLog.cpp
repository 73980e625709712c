#include "Logging/PageLoadLog.hpp"

#include <utility>
#include <vector>

#include "Logging.hpp"
#include "Qel/Util.hpp"
#include "State/StateStore.hpp"

namespace tarnwick {

namespace {

// The placeholders are filled by position: the columns here and the values in storedForms must
// keep the same order and number.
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

// The row's values: those printed here are held by the object, the texts of
// the item are bound as they are.
struct StoredForms {
    std::string time;
    std::string stateBefore;
    std::string stateAfter;
    std::string requestedUrl;
    std::optional<std::string> parameters;
    std::string retrievedUrl;

    [[nodiscard]] DbParamViews params(const LogItem& item) const {
        return DbParamViews{time,
                            item.liStatusBefore,
                            item.liStatusAfter,
                            stateBefore,
                            stateAfter,
                            item.liSessionId,
                            requestedUrl,
                            parameters ? std::optional<std::string_view>(*parameters) : std::nullopt,
                            retrievedUrl,
                            item.liPageText};
    }
};

StoredForms storedForms(const LogItem& item) {
    return StoredForms{
        printed(item.liTime),
        storedState(item.liStateBefore),
        storedState(item.liStateAfter),
        loggedUri(item.liRequestedUrl),
        item.liParameters ? std::optional<std::string>(printed(withoutPasswords(*item.liParameters))) : std::nullopt,
        loggedUri(item.liRetrievedUrl),
    };
}

// The row's values are part of its statement: a value that cannot be stored is
// reported like a failing statement.
StoredForms storedFormsReported(const LogItem& item) {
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
        const StoredForms forms = storedFormsReported(item);
        dbExecBorrowing(db, insertRow, forms.params(item));
    });
}

}  // namespace

void log_page_load(const RefType& ref, const std::string& statusBefore, const ZonedTime& time,
                   const std::optional<StateMaps>& stateBefore, const Uri& requestedUri,
                   const std::optional<ParamList>& params, const Uri& retrievedUri, std::string pageText,
                   const StatusReply& statusAfter, const std::optional<StateMaps>& stateAfter) {
    if (!ref.stateValid) {
        printLine("State invalid while logging and trying to get session state");
    }
    for (const char* variable : {"character", "ascension number"}) {
        if (!sessionStateHas(ref, variable)) {
            throw InternalError(std::string("No session state variable ") + printed(variable) + " while logging");
        }
    }
    writeRow(ref,
             LogItem{time, statusBefore, statusAfter.text(), stateBefore, stateAfter, requestSessionKey(ref),
                     requestedUri, params, retrievedUri, std::move(pageText)},
             statusAfter);
}

void write_log_item(const RefType& ref, const LogItem& item) { writeRow(ref, item, item.liStatusAfter); }

}  // namespace tarnwick
