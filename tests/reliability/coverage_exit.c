/* Coverage builds only: the sandbox leaves its child processes with
 * _exit(), which skips the destructors that write the coverage counts of
 * the library. The suites are linked with --wrap=_exit so that those exits
 * go through exit() and the counts of every sandboxed run are kept. */
#include <stdlib.h>

void __wrap__exit(int status) { exit(status); }
