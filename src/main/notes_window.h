#pragma once
#include <QPoint>

#include "main/app.h"

namespace kf::shell {

// Tells app.windows how the small always-on-top notes window "notes" is made; a person's close
// is refused while notes record.
void install_notes_window(App& app);

// Where the notes window goes on a primary screen of this logical width: near the top right.
QPoint notes_window_position(int screen_width);

}  // namespace kf::shell
