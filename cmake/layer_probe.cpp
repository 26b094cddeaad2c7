// SPDX-License-Identifier: MIT
// Compiled (never run) at configure time with the library's own flags and
// definitions: the object file then carries "TOLVEK_LAYER=<name>" for the
// layer lanes/select.h chose, which CMake reads back.
#include "lanes/select.h"

namespace {
constexpr const char *kName = tolvek::SelectedLayer::name;
constexpr char at(int index) {
  int length = 0;
  while (kName[length] != '\0') {
    ++length;
  }
  return index < length ? kName[index] : '\0';
}
}  // namespace

extern "C" {
extern const char tolvek_layer_tag[];
const char tolvek_layer_tag[] = {'T',   'O',   'L',   'V',   'E',   'K',    '_',    'L',   'A',
                                 'Y',   'E',   'R',   '=',   at(0), at(1),  at(2),  at(3), at(4),
                                 at(5), at(6), at(7), at(8), at(9), at(10), at(11), '\0'};
}
