#pragma once

namespace support {

/// Checks that the current working directory can still be found. A program started in a
/// directory that was removed meanwhile cannot name it: GoogleTest would abort on that, and a
/// relative TMPDIR could not be made absolute. Throws std::system_error saying so.
void require_working_directory();

}  // namespace support
