// Built in place of stack_lwip.cpp when pkg-config finds no lwIP: --stack lwip is refused.
#include "stack.h"

const StackLayer* const LwipStack = nullptr;

bool LwipStackBuilt() {
    return false;
}
