#include "ostrel/ir/graph.h"
