// What the console output needs to know of the system it runs on.
#pragma once

// Returns 1 when standard output is a console or terminal, where every
// message must be shown as soon as it is printed; 0 for a file or a pipe.
int StdoutIsConsole();
