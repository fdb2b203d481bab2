// Windows-form path helpers for output and scene names: normal form, decomposition into folder,
// file name, stem and extension, and three file-system queries on the platform layer.
// Errors: decomposition never fails; file_exists throws std::runtime_error and DirectoryExists
// throws FileStatusError for errors other than a missing path.
#pragma once

#include <string>
#include <system_error>

namespace brimvault {

/// A failed status query: the Windows error code, and the text Boost.Filesystem gives for it,
/// "boost::filesystem::status: <system message>: "<path>"". Needs no compiled library.
class FileStatusError : public std::system_error {
 public:
  FileStatusError(std::error_code code, const std::string& path)
      : std::system_error(code, "boost::filesystem::status"),
        text_(std::string(std::system_error::what()) + ": \"" + path + "\""),
        path_(path) {}
  const char* what() const noexcept override { return text_.c_str(); }
  /// The path queried, as UTF-8.
  const std::string& path() const { return path_; }

 private:
  std::string text_;
  std::string path_;
};

/// The path with "/" turned into "\" and doubled "\" halved left to right; a leading "\\" of a
/// network path is kept.
std::wstring NormalizePath(const std::wstring& path);

/// The folder part of NormalizePath(path) by the Windows rules of a filesystem path's
/// parent_path; empty when there is none.
std::wstring ParentPath(const std::wstring& path);

/// `path` with a "\" appended unless it is empty or already ends in "\".
std::wstring WithTrailingSeparator(const std::wstring& path);

/// The last component of NormalizePath(path) by the Windows rules of a filesystem path's
/// filename; "." when the path ends in a separator after a name.
std::wstring FileNamePart(const std::wstring& path);

/// The file name component of an already normalized path, cut before its last "."; the whole
/// component when it has no ".".
std::wstring StemPart(const std::wstring& normalized_path);

/// The extension of FileNamePart(path), dot included; empty without a dot and for "." and "..".
std::wstring ExtensionPart(const std::wstring& path);

/// ParentPath(path) joined with the stem of the path + `suffix`, with one "\" between them
/// unless the folder is empty or ends in "\" or ":".
std::wstring ReplaceExtension(const std::wstring& path, const std::wstring& suffix);

/// Creates the folder and its missing parents; every failure is ignored.
void CreateDirectories(const std::wstring& path);

/// True when `path` names a folder; false when it is missing. Other errors of the status query
/// throw FileStatusError.
bool DirectoryExists(const std::wstring& path);

/// True when `path` names a file (not a folder); false when it or its drive, server or share is
/// missing or the name is invalid. Other errors throw std::runtime_error.
bool file_exists(const std::wstring& path);

}  // namespace brimvault
