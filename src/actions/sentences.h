#pragma once
// What the catalogue's actions say to the person and the team, in one place, so that the
// same event always reads the same way. Sentences built around a value are next to the
// formatter that fills them in.
namespace kf::actions {

inline constexpr const char* kPrinterServiceSentence =
    "Could not list the printers; the printer service may be stopped (\"Restart the printer service\" fixes that).";

}  // namespace kf::actions
