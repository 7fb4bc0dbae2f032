#pragma once

#include <QString>

// Where the texture a model file names lies. `written` is resolved against
// `folder` (an absolute path stays) and cleaned. When no file is there, the
// path is tried with backslashes read as folder separators (files written on
// Windows), and for each candidate a file in the named folder whose name
// differs only in case. Returns the first existing candidate, or the path as
// written, resolved, when none exists. Any thread; only looks at the file
// system, never opens a file. A path that begins with a backslash (rooted on
// the writer's drive) is also tried beside the model.
QString findTextureFile(const QString& folder, const QString& written);
