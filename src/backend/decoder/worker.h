// The decoder worker: the server's own executable started as `dirvane __decoder`, with one end
// of a socket pair as its standard input. It confines itself, then makes one preview per job
// it reads until the server closes the socket.
#ifndef DIRVANE_BACKEND_DECODER_WORKER_H_
#define DIRVANE_BACKEND_DECODER_WORKER_H_

namespace dirvane::decoder {

// The hidden sub-command that starts a worker.
inline constexpr const char* kWorkerCommand = "__decoder";

// Serves jobs on `sock`; the exit status of the worker process.
int RunWorker(int sock);

}  // namespace dirvane::decoder

#endif  // DIRVANE_BACKEND_DECODER_WORKER_H_
