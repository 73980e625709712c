/*
 * Renders the program's exceptions as text, computes the parts of a status reply on demand, and
 * derives contexts bound to a chosen status epoch. An exception prints itself through showPrec
 * while it is constructed, and what() returns that stored text. The exception_ptr form of showPrec
 * recovers the thrown type, which lets a network failure include its cause. Copies of a reply
 * share one Shared record, so a part computed through one copy serves the others.
 */
#include "Qel/UtilTypes.hpp"

#include <type_traits>

#include "Qel/Json.hpp"

namespace tarnwick {

const char* ProgramException::what() const noexcept { return text_.c_str(); }

// The virtual call reaches the class whose constructor is running, so each concrete constructor
// calls this in its body, once its members are set. The text does not follow later changes to
// public fields.
void ProgramException::cacheText() {
    text_.clear();
    showPrec(text_, 0);
}

UserError::UserError(std::string message) : message_(std::move(message)) { cacheText(); }

void UserError::showPrec(std::string& out, int /*prec*/) const {
    out += "user error (";
    out += message_;
    out += ')';
}

InternalError::InternalError(std::string message) : message_(std::move(message)) { cacheText(); }

void InternalError::showPrec(std::string& out, int prec) const {
    // With the message bad, prec 0 gives InternalError "bad" and argPrec gives (InternalError
    // "bad"), which reads as one argument inside another value.
    if (prec >= argPrec) {
        out += '(';
    }
    out += "InternalError ";
    tarnwick::showPrec(out, argPrec, message_);
    if (prec >= argPrec) {
        out += ')';
    }
}

UrlMismatchException::UrlMismatchException(std::string requested, Uri receivedUri)
    : requestedUrl(std::move(requested)), received(std::move(receivedUri)) {
    cacheText();
}

void UrlMismatchException::showPrec(std::string& out, int /*prec*/) const {
    out += "Error loading URL: ";
    out += requestedUrl;
    out += ", received: ";
    tarnwick::showPrec(out, 0, received);
}

NotLoggedInException::NotLoggedInException() { cacheText(); }

void NotLoggedInException::showPrec(std::string& out, int /*prec*/) const { out += "Not logged in"; }

ApiPageException::ApiPageException(std::string page) : pageText(std::move(page)) { cacheText(); }

void ApiPageException::showPrec(std::string& out, int /*prec*/) const {
    out += "Error loading API, page returned: ";
    out += pageText;
}

HttpRequestException::HttpRequestException(Uri u, std::exception_ptr cause)
    : uri(std::move(u)), underlying(std::move(cause)) {
    cacheText();
}

void HttpRequestException::showPrec(std::string& out, int /*prec*/) const {
    out += "Network connection error while loading ";
    out += uri.path;
    out += " (exception: ";
    out += printedException(underlying);
    out += ')';
}

std::string printedException(const std::exception& e) {
    if (const auto* own = dynamic_cast<const ProgramException*>(&e)) {
        std::string out;
        own->showPrec(out, 0);
        return out;
    }
    return e.what();
}

std::string printedException(const std::exception_ptr& e) {
    std::string out;
    showPrec(out, 0, e);
    return out;
}

void showPrec(std::string& out, int prec, const std::exception_ptr& e) {
    if (!e) {
        out += "unknown exception";
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const ProgramException& own) {
        // This handler must come before the std::exception one, which would also match and would
        // drop prec, and with it the parentheses.
        own.showPrec(out, prec);
    } catch (const std::exception& other) {
        out += other.what();
    } catch (...) {
        out += "unknown exception";
    }
}

// Each RunOnce guards the result declared after it, so the three steps run independently. The text
// is const because status keeps views into it.
struct StatusReply::Shared {
    explicit Shared(std::string replyText) : text(std::move(replyText)) {}
    const std::string text;
    RunOnce parsed;
    std::shared_ptr<const Json> object;
    RunOnce plainChecked;
    bool plain = false;
    RunOnce statusRead;
    PlainStatus status;
};

StatusReply::StatusReply(std::string text) : shared_(std::make_shared<Shared>(std::move(text))) {}

StatusReply::StatusReply(const char* text) : StatusReply(std::string(text)) {}

const std::string& StatusReply::text() const { return shared_->text; }

const std::shared_ptr<const Json>& StatusReply::object() const {
    shared_->parsed([this] {
        std::optional<Json> document = parseJson(shared_->text);
        // A text such as [1] parses but is not an object, so the pointer stays null, as it does
        // for malformed text.
        if (document && document->is_object()) {
            shared_->object = std::make_shared<const Json>(std::move(*document));
        }
    });
    return shared_->object;
}

static_assert(std::is_same_v<StatusReply::PlainStatus::Members, json_detail::PlainMembers>);

bool StatusReply::isPlainObject() const {
    shared_->plainChecked([this] { shared_->plain = json_detail::isPlainJsonObject(shared_->text); });
    return shared_->plain;
}

// The reference and its views last only as long as some copy of the reply, so keep one while using
// them.
const StatusReply::PlainStatus& StatusReply::plainStatus() const {
    shared_->statusRead([this] {
        PlainStatus& status = shared_->status;
        status.text = json_detail::plainMemberText(shared_->text, "status");
        if (status.text) {
            status.members = json_detail::plainMembers(*status.text);
        }
    });
    return shared_->status;
}

std::function<StatusReply()> refStatusAction(const RefType& ref) {
    // The closure owns a copy of the ref, so it may outlive the caller's record.
    return [ref] { return ref.processingStuff.statusAction(ref); };
}

StatusMailbox statusEpochWith(std::optional<StatusReply> status) {
    return std::make_shared<StatusEpoch>(std::move(status));
}

RefType refOnEpoch(const RefType& ref, StatusMailbox epoch) {
    RefType bound = ref;
    // Replaces the copy's pointer instead of writing through it, which would switch the epoch for
    // every ref sharing that cell. The other cells stay shared.
    bound.otherStuff.sessionData.statusCache = std::make_shared<Cell<StatusMailbox>>(std::move(epoch));
    return bound;
}

// What refStatusAction(ref)() does, without a closure holding a copy of the ref.
StatusReply getCachedStatus(const RefType& ref) { return ref.processingStuff.statusAction(ref); }

void prefetchStatus(const RefType& ref) { (void)getCachedStatus(ref); }

Cell<LoadedState>& StateRef::cell() const {
    if (!valid_ || !cell_) {
        throw InternalError("Invalid state while trying to read");
    }
    return *cell_;
}

StateRef stateRef(const RefType& ref) {
    // The flag is copied now but checked only in cell(), so making a StateRef for an invalid state
    // does not throw.
    return StateRef(ref.otherStuff.sessionData.loadedState, ref.stateValid);
}

void showPrec(std::string& out, int prec, const StateKey& key) {
    showConstructor(out, prec, "StateKey", key.characterName, key.ascensionNumber, key.dayOfAscension,
                    key.sessionKey);
}

}  // namespace tarnwick
