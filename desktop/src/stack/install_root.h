#pragma once
// Kept for the files that include it: the default root and `root_path` live in `stack/root.h`.

#include "stack/root.h"
