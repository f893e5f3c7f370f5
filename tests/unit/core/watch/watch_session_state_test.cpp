/*
 * Checks the shared watch session and the shared flags used by the watch.
 */
#include "core/watch/watch_session_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/async/runtime.hpp"

namespace tovrel::watch {
namespace {

// A copy is a snapshot: replacing the sender token leaves earlier copies alone and shows in later
// ones, and even an empty token is stored.
TEST(SharedWatchSession, ACopyKeepsItsTokenAndTheNextCopySeesTheNewOne) {
  async::Runtime rt(2);
  auto shared = make_shared_watch_session({"tr1", "snd-1", "slug"});
  const api::WatchSession before = rt.block_on(shared->copy());
  rt.block_on(shared->replace_sender_token("snd-2"));
  EXPECT_EQ(before, (api::WatchSession{"tr1", "snd-1", "slug"}));
  EXPECT_EQ(rt.block_on(shared->copy()), (api::WatchSession{"tr1", "snd-2", "slug"}));
  rt.block_on(shared->replace_sender_token(""));
  EXPECT_EQ(rt.block_on(shared->copy()).senderToken, "");
}

// Flags copied to the heartbeat share state, so setting one copy is seen in all, and only that
// flag.
TEST(WatchSessionFlags, CopiesShareTheFlags) {
  const WatchSessionFlags flags;
  const WatchSessionFlags held_by_heartbeat = flags;
  held_by_heartbeat.session_lost.set();
  EXPECT_TRUE(flags.session_lost.is_set());
  EXPECT_FALSE(flags.heartbeat_stop.is_set());
}

}  // namespace
}  // namespace tovrel::watch
