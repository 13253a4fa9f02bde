#pragma once

#include "platform/FileEdit.h"

#include <functional>
#include <string>

namespace vellumark::platform {

// Plans the edit from the old file's content (none where the file does not exist yet).
using TPlanEdit = std::function<TFileEdit(const TReadBytes& oldContent)>;

// Changes the file at path by the edit that plan makes from its content. Symbolic links are
// followed; a missing file is created, with its folder; an existing file is written only where
// it is a regular file whose own permissions allow writing it. Atomic: the new content goes to a
// temporary file in the same folder that is renamed over the old one, with the old file's owner
// and permission bits. Where that cannot be done (the folder refuses the temporary file, or the
// file belongs to another owner or group than a replacement could be given), the file is
// rewritten in place instead, and a failure part way can leave it with part of the new content.
// False on failure, otherwise leaving the file as it was.
bool replaceFile(const std::string& path, const TPlanEdit& plan);

} // namespace vellumark::platform
