#include "Qel/UtilTypes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

using namespace tarnwick;

namespace {

// value() throws when the text does not parse, so a mistyped literal fails the test at once.
Uri uri(std::string_view text) { return Uri::parseReference(text).value(); }

}  // namespace

TEST(InternalError, PrintsTheQuotedMessageInParenthesesAsAnArgument) {
    // The quote and the newline show where escaping happens: the printed form and what() escape
    // them, while message() returns the text unchanged.
    const InternalError error("bad \"data\"\nfile");
    const std::string top = "InternalError \"bad \\\"data\\\"\\nfile\"";
    EXPECT_EQ(printedException(error), top);
    EXPECT_EQ(std::string(error.what()), top);
    EXPECT_EQ(error.message(), "bad \"data\"\nfile");

    // Inside an optional the error is an argument and gets parentheses; as a list element it does
    // not.
    EXPECT_EQ(printed(std::optional<InternalError>(InternalError("x"))), "Just (InternalError \"x\")");
    EXPECT_EQ(printed(std::vector<InternalError>{InternalError("x")}), "[InternalError \"x\"]");

    const std::exception_ptr ptr = std::make_exception_ptr(InternalError("x"));
    std::string asArgument = "Left ";
    // showPrec appends to the string it is given, so "Left " stays in front. The precedence passed
    // here is what adds the parentheses, as the same pointer prints without them below.
    showPrec(asArgument, argPrec, ptr);
    EXPECT_EQ(asArgument, "Left (InternalError \"x\")");
    EXPECT_EQ(printedException(ptr), "InternalError \"x\"");
}

TEST(UserError, PrintsMessageInParentheses) {
    // Unlike InternalError, the message is printed as it is, so its quotes are not escaped again.
    const UserError error("read_e error: for type Maybe Integer: (\"x\",Nothing)");
    EXPECT_EQ(printedException(error), "user error (read_e error: for type Maybe Integer: (\"x\",Nothing))");
    EXPECT_EQ(std::string(error.what()), printedException(error));
}

TEST(ConnectionException, PrintedTextsOfTheFourCases) {
    const auto refused = std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category(), "connect"));
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    // The mismatch text hides the password in the received URL. A failed request shows only the
    // path, so the host, query and fragment of the first example are left out, and the nested
    // cause is printed in parentheses by its own rules.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(UrlMismatchException("/inventory.php", uri("http://u:pw@h:81/login.php?x=1"))),
         "Error loading URL: /inventory.php, received: http://u:...@h:81/login.php?x=1"},
        {std::make_exception_ptr(NotLoggedInException()), "Not logged in"},
        {std::make_exception_ptr(ApiPageException("<html>\"busy\"</html>")),
         "Error loading API, page returned: <html>\"busy\"</html>"},
        {std::make_exception_ptr(HttpRequestException(uri("http://game.example:8080/api.php?what=status#x"), refused)),
         "Network connection error while loading /api.php (exception: connect: Connection refused)"},
        {std::make_exception_ptr(HttpRequestException(uri("/p"), std::make_exception_ptr(InternalError("x")))),
         "Network connection error while loading /p (exception: InternalError \"x\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printedException(c.error), c.text);
        try {
            // Throwing the stored error again lets it be caught as ConnectionException, which
            // proves that each case derives from it and keeps its text when seen through the base.
            std::rethrow_exception(c.error);
        } catch (const ConnectionException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(printedException(e), c.text);
        } catch (...) {
            ADD_FAILURE() << "not a ConnectionException: " << c.text;
        }
    }
}

TEST(PrintedException, LibraryFailuresPrintTheirOwnText) {
    EXPECT_EQ(printedException(std::runtime_error("disk full")), "disk full");
    EXPECT_EQ(printedException(std::make_exception_ptr(std::out_of_range("map::at"))), "map::at");
    // A null pointer and a thrown value that is not a standard exception have no text of their
    // own, so both give the same fixed one.
    EXPECT_EQ(printedException(std::exception_ptr{}), "unknown exception");
    EXPECT_EQ(printedException(std::make_exception_ptr(42)), "unknown exception");
}

TEST(StateRef, FailsWhereUsedWhileTheStateIsNotValid) {
    RefType ref;
    // The cell is there from the start, so the failure below comes from the flag and not from a
    // missing cell.
    ref.otherStuff.sessionData.loadedState = std::make_shared<Cell<LoadedState>>();
    const StateRef invalid = stateRef(ref);  // making it does not fail
    try {
        (void)invalid.cell();
        ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Invalid state while trying to read");
        EXPECT_EQ(printedException(e), "InternalError \"Invalid state while trying to read\"");
    }

    ref.stateValid = true;
    const StateKey key{"Char", 3, 1, "abc"};
    // The value is written through the reference and read back from ref itself, which shows that
    // both use one cell and not a copy.
    stateRef(ref).cell().set(LoadedState(std::pair(key, StateMaps{})));
    EXPECT_EQ(ref.otherStuff.sessionData.loadedState->get()->first, key);
}

TEST(StatusAccessors, RunTheStatusActionWithTheRef) {
    RefType ref;
    ref.stateValid = true;
    int calls = 0;
    ref.processingStuff.statusAction = [&calls](const RefType& r) {
        ++calls;
        return std::string(r.stateValid ? "status of this ref" : "another ref");
    };
    EXPECT_EQ(getCachedStatus(ref).text(), "status of this ref");
    prefetchStatus(ref);
    EXPECT_EQ(refStatusAction(ref)().text(), "status of this ref");
    EXPECT_EQ(calls, 3);
}

TEST(StatusReply, ItsTextIsParsedOnceAndEveryCopySharesTheDocument) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"( {"status": {"b": 1, "a": 2}} )", R"({"status":{"b":1,"a":2}})"},
        {"[1]", "not an object"},
        {"{\"a\": 1} trailing", "not an object"},
        {"", "not an object"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const StatusReply reply(text);
        std::vector<const nlohmann::ordered_json*> seen(8);
        std::vector<std::thread> readers;
        for (auto& slot : seen) {
            readers.emplace_back([copy = reply, &slot] { slot = copy.object().get(); });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        EXPECT_THAT(seen, ::testing::Each(reply.object().get())) << "one document for all copies";
        EXPECT_EQ(reply.object() ? reply.object()->dump() : "not an object", expected);
        EXPECT_EQ(reply.text(), text);
    }
}
