// Fuzz targets drive code that logs what it refuses; the lines are dropped so that a run is
// not slowed down or drowned by them.
#ifndef DIRVANE_FUZZ_QUIET_LOG_H_
#define DIRVANE_FUZZ_QUIET_LOG_H_

#include <memory>
#include <string_view>

#include "backend/log/log.h"

namespace dirvane::fuzz {

class DiscardSink : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

inline void QuietLog() { log::SetSink(std::make_unique<DiscardSink>()); }

}  // namespace dirvane::fuzz

#endif  // DIRVANE_FUZZ_QUIET_LOG_H_
