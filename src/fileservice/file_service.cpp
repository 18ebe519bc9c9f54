// Placeholder until the file service lands.
#include "fileservice/file_service.h"
