// A modal warning dialog of the desktop: a window title, a main and a secondary text shown as
// plain text, and buttons of the caller's choosing. Main thread only; the dialog is put up from
// the main loop's idle queue and answered through a callback, so nothing ever blocks the loop.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform::dialog {

struct MessageDialog {
  std::string title;                 // the window's title and the main text
  std::string secondary;             // the text under it
  std::vector<std::string> buttons;  // left to right
  // The button that Return presses before the user moves the focus.
  std::optional<std::size_t> default_button;
};

// Which button was pressed, by its index; none when the dialog was closed without one (the
// close button of the window manager, the Escape key).
using DialogAnswer = std::function<void(std::optional<std::size_t> pressed)>;

// Shows the dialog over `parent` (a GtkWindow*, or null for none) once the loop is idle, and
// returns at once. `answer` is called at most once, on the main thread: with the pressed
// button, or with none when the dialog is closed without one or cannot be made. When the event
// loop ends before the dialog is up, `answer` is let go without a call.
void show_message_dialog(void* parent, MessageDialog dialog, DialogAnswer answer);

}  // namespace quorvel::platform::dialog
