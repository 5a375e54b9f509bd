#pragma once
// A port on 127.0.0.1 that nothing listens on: the system hands out a free one, which is released
// at once, so a connection to it is refused (the way to test an unreachable server).

namespace murlo::testing {

int closed_port();

}  // namespace murlo::testing
