// The libraries the executor opens only when a unit's settings call into them.
#pragma once

// Opens every such library now, in the file system the executor was started in. Called before the
// unit's own mount namespace is set up: a library first called after that would be taken from the
// unit's view (its root image or directory, or not there at all). One that cannot be opened is not an
// error here; its first call ends the process.
void executor_open_libraries(void);
