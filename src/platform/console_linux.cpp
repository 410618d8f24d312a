/*
 * Linux needs no console setup, so UseParentConsole does nothing.
 */
#include "platform/console.h"

namespace quarlo::platform {

void UseParentConsole() {}

}  // namespace quarlo::platform
