/*
 * Runs long operations in a tasks::Registry and lets clients follow them. RunAsTask starts the
 * work, waits up to kAnswerWithin, and either answers with the outcome at once or sends 202 with
 * the task's URL. The list, get and delete handlers then serve the tasks by the user's ID, and
 * removeTreeAsTask is a deletion built on RunAsTask. Because work may outlast the request that
 * began it, whatever the worker uses is owned by its closure or shared with it.
 */
#include "backend/web/tasks.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <utility>

#include "backend/fileutils/copy.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/web/trash.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

// The task ID a route names: the path after its prefix, without the leading "/".
std::string TaskIdOf(const http::Request& r) {
  std::string id = r.Path();
  while (!id.empty() && id.front() == '/') id.erase(id.begin());
  return id;
}

}  // namespace

HandlerResult RunAsTask(http::ResponseWriter& w, http::Request& r, const Data& d,
                        tasks::Registry& registry, tasks::Kind kind, std::string source,
                        std::string destination, TaskOperation op, const QuickAnswer& quick) {
  // Deliberate: see docs/BEHAVIOUR.md, "Long operations answer 202".
  // The worker hands the outcome over through the task's end, which WaitFinished waits for.
  auto outcome = std::make_shared<std::optional<errors::Result<std::string>>>();
  // The closure shares `outcome`, so the worker can still store its result after this function has
  // answered 202 and returned.
  auto started = registry.Start(d.user->ID, kind, std::move(source), std::move(destination),
                                [op = std::move(op), outcome](tasks::Task& task) {
                                  errors::Result<std::string> result = op(task);
                                  *outcome = result;
                                  return result;
                                });
  if (!started.ok()) return Mapped(started.error(), ErrorSite::kServer);
  std::shared_ptr<tasks::Task> task = std::move(started).value();
  // The order matters: `outcome` may be read only once the task has ended, as the worker could
  // still be writing it. A task that ended without storing an outcome gets the 202 answer, whose
  // snapshot shows its state.
  if (task->WaitFinished(kAnswerWithin) && outcome->has_value()) {
    (void)registry.CancelOrForget(d.user->ID, task->id());
    return quick(w, r, **outcome);
  }
  // From here on the client is told the ID and may come back for it, unlike in the quick case,
  // where the task was dropped before answering.
  task->Keep();
  w.Header().Set("Location", d.server->BaseURL + "/api/tasks/" + task->id());
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(202);
  return {0, w.Write(jsoncodec::SerializeUtf8(tasks::ToJson(task->Snapshot())))};
}

HandlerResult removeTreeAsTask(http::ResponseWriter& w, http::Request& r, const Data& d,
                               tasks::Registry& registry, const std::string& path) {
  // A copy that the worker shares, since `d` belongs to the request and may be gone while the
  // deletion still runs.
  auto data = std::make_shared<Data>(d);
  return RunAsTask(
      w, r, d, registry, tasks::Kind::kDelete, path, "",
      [data, path](tasks::Task& task) -> errors::Result<std::string> {
        const fileutils::BasePathFs& fs = *data->user->Fs;
        // Counted before the deletion, when the entries are still there to count.
        fileutils::TreeSize size = fileutils::CountTree(fs, path);
        auto st = fs.Lstat(path);
        // Lstat does not follow links, so a link to a directory counts as a single entry. This too
        // must be known before the entry is gone.
        const bool single = st.ok() && !st->IsDir();
        task.AddTotals(size.entries, 0);
        // A removal for good: the item's kept versions go with it.
        DV_RETURN_IF_ERROR(deleteResource(*data, path, /*permanent=*/true, &task));
        // The entry itself, when it was a file or a link.
        if (single) task.AddDone(1, 0);
        return std::string();
      },
      [](http::ResponseWriter&, http::Request&, const errors::Result<std::string>& outcome) {
        // Success is passed on as an error that is ok, so both results take the same way through
        // Mapped.
        return Mapped(outcome.ok() ? errors::Error() : outcome.error());
      });
}

HandleFunc tasksListHandler(std::shared_ptr<tasks::Registry> registry) {
  return [registry](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    boost::json::array items;
    // A user without tasks gets an empty "items" array, not an error.
    for (const tasks::Record& record : registry->List(d.user->ID)) {
      items.push_back(tasks::ToJson(record));
    }
    boost::json::object body;
    body["items"] = std::move(items);
    return renderJSON(w, r, body);
  };
}

HandleFunc taskGetHandler(std::shared_ptr<tasks::Registry> registry) {
  return [registry](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    std::shared_ptr<tasks::Task> task = registry->Find(d.user->ID, TaskIdOf(r));
    if (task == nullptr) return Refuse(Refusal::kNotFound);
    return renderJSON(w, r, tasks::ToJson(task->Snapshot()));
  };
}

HandleFunc taskDeleteHandler(std::shared_ptr<tasks::Registry> registry) {
  return [registry](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    // The same call serves running and finished tasks; when it reports false, the answer is 404.
    if (!registry->CancelOrForget(d.user->ID, TaskIdOf(r))) return Refuse(Refusal::kNotFound);
    w.WriteHeader(204);
    return {0, {}};
  };
}

}  // namespace dirvane::web
