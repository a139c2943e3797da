// The cap on the commands one user runs at the same time: each running command holds a slot
// of its user's, and a user whose slots are all held is refused. Shared by every request.
#ifndef DIRVANE_BACKEND_SANDBOX_SLOTS_H_
#define DIRVANE_BACKEND_SANDBOX_SLOTS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace dirvane::sandbox {

class UserSlots {
 public:
  // A held slot; giving it back is its destruction.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class UserSlots;
    Slot(UserSlots* owner, std::uint64_t user) : owner_(owner), user_(user) {}
    UserSlots* owner_;
    std::uint64_t user_;
  };

  // A slot of `user`'s while fewer than `max` are held; nothing otherwise.
  std::optional<Slot> Take(std::uint64_t user, std::uint64_t max);
  // How many slots `user` holds now.
  std::uint64_t Held(std::uint64_t user) const;

 private:
  void Give(std::uint64_t user);

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::uint64_t> held_;  // guarded by mu_; no entry for zero
};

}  // namespace dirvane::sandbox

#endif  // DIRVANE_BACKEND_SANDBOX_SLOTS_H_
