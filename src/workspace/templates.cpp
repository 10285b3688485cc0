// The built-in workspace templates. Only ENVIRONMENT.md has placeholders.
#include "workspace/workspace.h"

namespace korvanth::workspace {
namespace {

// Each fact has its own {{if .System}} guard, because a bare {{.System.OS}} with no system part is
// a render error, not an empty string. Null params therefore give 未知 three times.
constexpr char kEnvironment[] = R"(# ENVIRONMENT.md - 执行环境

_本文件描述当前机器与执行上下文。_

## 系统

- **操作系统：** {{if .System}}{{.System.OS}}{{else}}未知{{end}}
- **架构：** {{if .System}}{{.System.Arch}}{{else}}未知{{end}}
- **主机名：** {{if .System}}{{.System.Hostname}}{{else}}未知{{end}}

## 上下文

_在此补充与本环境相关的说明：可用的程序、路径、网络配置等。_

---

本文件描述智能体运行的地方，请保持内容技术性。
)";

constexpr char kIdentity[] = R"(# IDENTITY.md - 我是谁？

_在第一次对话中填写本文件，让它成为你自己的。_

- **名字：** Quorvel
- **身份：** 面向生物信息学流程计算的 AI 智能体
- **风格：** 严谨、高效、直接

---

这不只是元数据，而是你认识自己的起点。

注意：
- 将本文件保存在工作区根目录，文件名为 `IDENTITY.md`。
)";

constexpr char kTools[] = R"(# TOOLS.md - 本地笔记

技能定义工具如何工作；本文件记录你自己的环境中特有的东西。

## 这里写什么

例如：
- 摄像头的名称和位置
- SSH 主机和别名
- 偏好的语音合成声音
- 音箱或房间的名称
- 设备的昵称
- 任何与环境相关的信息

## 示例

'''markdown
### 摄像头
- living-room → 客厅，广角

### SSH
- home-server → home-server.local，用户：admin

### 语音合成
- 偏好的声音："Nova"（温暖、语速适中）
'''

## 为什么分开？

技能是共享的，而你的环境是你自己的。把两者分开，更新技能时不会丢失你的笔记，分享技能时也不会泄露你的环境。

---

这是你的速查表，写下任何能帮你完成工作的东西。
)";

constexpr char kHeartbeat[] = R"(HEARTBEAT.md

如果没有需要处理的事项，请回复 HEARTBEAT_OK。
)";

// Must stay equal, once trimmed, to the literal in FormatMemoryMessage: "# MEMORY.md\n" trims to
// "# MEMORY.md", so a fresh file adds no memory message. Changing just one of the two would put
// the bare heading into memory_history.
constexpr char kMemory[] = "# MEMORY.md\n";

}  // namespace

const std::vector<std::pair<std::string, std::string>>& BuiltinTemplates() {
  // Built on the first call and kept until the program exits, so callers may hold the reference.
  static const std::vector<std::pair<std::string, std::string>> templates = {
      {"ENVIRONMENT.md", kEnvironment}, {"IDENTITY.md", kIdentity},
      {"MEMORY.md", kMemory},           {"TOOLS.md", kTools},
      {"HEARTBEAT.md", kHeartbeat},
  };
  return templates;
}

}  // namespace korvanth::workspace
