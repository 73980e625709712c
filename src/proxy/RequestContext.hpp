// The context of a page request, completed before anything fetches through it,
// and the functions through which every context reaches the game.
//
//   makeRef(serverRef)           the page-request fetch functions installed,
//                                the status prefetched and the character's
//                                state loaded; a failure of either prints
//                                "loadstate exception: " and leaves the state
//                                unavailable for the request
//   cachedStatusAction(ref)      the status action bound to the status epoch
//                                current when it is taken (cachedStatusActionOn:
//                                to the epoch given)
//   cachedStatus(ref)            that action run at once (a statusAction)
//   loggedRawFetch               the retrieval line, then a piped request that
//                                begins a new status epoch
//   processPage                  fetch, process-page script and page-load row;
//                                failures become error pages, never exceptions
//   fetchPageNoProcessing        the raw fetch as a processed page, no script
//   scriptParams                 the parameters a page script gets: the query
//                                parameters of the request URI, then those of
//                                the page URI, then the form parameters
//
// The fetch functions start their work and return at once a wait action that
// may be waited any number of times. The overloads taking PipelineParts run
// those parts in place of the program's own (tests give doubles).
#pragma once

#include <functional>
#include <initializer_list>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

struct PipelineParts;
using PartsPtr = std::shared_ptr<const PipelineParts>;

// The present lists one after another, order and duplicates kept.
[[nodiscard]] ParamList joinParams(std::initializer_list<std::optional<ParamList>> lists);
[[nodiscard]] ParamList scriptParams(const Uri& requestUri, const Uri& pageUri, const std::optional<ParamList>& params);

[[nodiscard]] RefType makeRef(const RefType& serverRef);
[[nodiscard]] RefType makeRef(const PartsPtr& parts, const RefType& serverRef);

// Concurrent runs of one epoch's action wait for each other, so the status
// query (getStatus) runs at most once per epoch; a failed query leaves the
// epoch without a status, so the next run queries again. Every run gives the
// epoch's one reply, whose document is parsed once for all its readers.
[[nodiscard]] std::function<StatusReply()> cachedStatusAction(const RefType& ref);
// The same action for the given epoch.
[[nodiscard]] std::function<StatusReply()> cachedStatusActionOn(const RefType& ref, StatusMailbox epoch);
// The same, for a ref already shared (the page's own, which its actions share).
[[nodiscard]] std::function<StatusReply()> cachedStatusActionOn(std::shared_ptr<const RefType> ref, StatusMailbox epoch);
[[nodiscard]] StatusReply cachedStatus(const RefType& ref);

[[nodiscard]] std::shared_future<FetchResult> loggedRawFetch(const RefType& ref, const Uri& uri,
                                                             const std::optional<ParamList>& params);

[[nodiscard]] std::shared_future<PageResult> processPage(const RefType& ref, const Uri& uri,
                                                         const std::optional<ParamList>& params);
[[nodiscard]] std::shared_future<PageResult> processPage(const PartsPtr& parts, const RefType& ref, const Uri& uri,
                                                         const std::optional<ParamList>& params);

[[nodiscard]] std::shared_future<PageResult> fetchPageNoProcessing(const RefType& ref, const Uri& uri,
                                                                   const std::optional<ParamList>& params);

}  // namespace tarnwick
