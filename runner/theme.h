// The desktop's dark or light preference, applied to the window and its page
// at start and whenever the user changes it.
#pragma once

#include <functional>

namespace quorvex::runner {

// Calls on_change(dark) once now and after each change of the preference.
// The GTK setting the page's colour scheme follows is set before on_change.
void FollowDesktopTheme(std::function<void(bool dark)> on_change);

}  // namespace quorvex::runner
