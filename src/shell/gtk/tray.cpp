// The tray icon and its menu. Not built yet: every operation says so.
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {

namespace {
Status not_yet() {
  return fail("the tray is not available yet");
}
}  // namespace

Result<MenuItemHandle> GtkShell::create_menu_item(std::string_view, std::string_view, bool) {
  return std::unexpected(not_yet().error());
}
Result<MenuHandle> GtkShell::create_menu(const std::vector<MenuItemHandle>&) {
  return std::unexpected(not_yet().error());
}
Status GtkShell::create_tray(TraySpec) {
  return not_yet();
}
Status GtkShell::relabel_menu_entry(MenuItemHandle, std::string_view) {
  return not_yet();
}
Status GtkShell::menu_insert(MenuHandle, MenuItemHandle, std::size_t) {
  return not_yet();
}
Status GtkShell::menu_append(MenuHandle, MenuItemHandle) {
  return not_yet();
}
Status GtkShell::menu_remove(MenuHandle, MenuItemHandle) {
  return not_yet();
}

}  // namespace murlo::gtk
