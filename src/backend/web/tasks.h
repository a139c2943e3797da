// Long operations over HTTP: the task routes (list, look at, cancel or forget), and the way a
// handler runs an operation that may take long. Such an operation starts on the task
// registry's workers; the handler waits for it a moment and answers as it always did when it
// finished by then, otherwise 202 with the task, whose progress the client then follows.
#ifndef DIRVANE_BACKEND_WEB_TASKS_H_
#define DIRVANE_BACKEND_WEB_TASKS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/errors/errors.h"
#include "backend/tasks/tasks.h"
#include "backend/web/data.h"

namespace dirvane::web {

// How long a request waits for its operation before it answers with the task: long enough
// that everyday copies and deletes answer as they always did, short enough that nobody looks
// at a page that seems stuck.
inline constexpr std::chrono::milliseconds kAnswerWithin{1000};

// The operation of a task; it answers the path it made ("" for none).
using TaskOperation = std::function<errors::Result<std::string>(tasks::Task& task)>;
// The answer of an operation that finished within kAnswerWithin, from its outcome.
using QuickAnswer = std::function<HandlerResult(http::ResponseWriter& w, http::Request& r,
                                                const errors::Result<std::string>& outcome)>;

// Runs `op` as a task of the request's user and answers: by `quick` when it finished within
// kAnswerWithin (the task then is not kept), else 202 with "Location" and the task's JSON.
HandlerResult RunAsTask(http::ResponseWriter& w, http::Request& r, const Data& d,
                        tasks::Registry& registry, tasks::Kind kind, std::string source,
                        std::string destination, TaskOperation op, const QuickAnswer& quick);

// The removal of `path` with everything below it inside the "delete" hooks, as a task whose
// progress counts the entries removed; answered as the delete route always did when quick.
HandlerResult removeTreeAsTask(http::ResponseWriter& w, http::Request& r, const Data& d,
                               tasks::Registry& registry, const std::string& path);

// GET /api/tasks, GET /api/tasks/{id}, DELETE /api/tasks/{id}.
HandleFunc tasksListHandler(std::shared_ptr<tasks::Registry> registry);
HandleFunc taskGetHandler(std::shared_ptr<tasks::Registry> registry);
HandleFunc taskDeleteHandler(std::shared_ptr<tasks::Registry> registry);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_TASKS_H_
