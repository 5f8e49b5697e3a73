#include "programs/zvka_program_objects.h"
