#include "app/handover.h"

#include <utility>

namespace murlo {

bool handing_over(const App& app) {
  return app.handing_over.load();
}

void hand_over_data_folder(App& app) {
  app.handing_over.store(true);
}

void when_folder_is_ours(App& app, std::move_only_function<void()> work) {
  if (!handing_over(app)) {
    work();
    return;
  }
  app.held_work.push_back(std::move(work));
}

void take_back_data_folder(App& app) {
  app.handing_over.store(false);
  // Work kept now may keep more work only while the folder is away, which it no longer is.
  auto held = std::exchange(app.held_work, {});
  for (auto& work : held)
    work();
}

}  // namespace murlo
