/*
 * Gives the user the text of each of the moves' own refusals. Any other code is taken as an errno
 * and passed to errno_text.
 */
#include "platform/move_types.h"

#include "platform/errno_text.h"

namespace quorvane {

std::string move_failure_text(int code) {
  switch (code) {
    case kSourceChangedDuringMove:
      return "文件在移动时被其他程序修改";
    case kSourceOpenForWriting:
      return "文件正被其他程序写入";
    case kSourceNotVerifiable:
      return "无法校验文件内容";
    case kMoveSourceReplaced:
      return "文件在移动时被替换";
    case kSourceNotLeasable:
      return "无法确认没有其他程序正在写入此文件";
    case kKeptNameNotSeparate:
      return "保留的文件名与要删除的文件名指向同一文件";
    case kNotRecorded:
      return "无法记录文件操作";
    default:
      return errno_text(code);
  }
}

}  // namespace quorvane
