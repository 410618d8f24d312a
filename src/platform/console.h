// Text for whoever started the program from a terminal. A Windows GUI
// program gets no console of its own: it borrows the parent's console when
// its output is not redirected somewhere already. Elsewhere output needs
// nothing.
#pragma once

namespace quarlo::platform {

void UseParentConsole();

}  // namespace quarlo::platform
