# Sourced by every script: puts the project's own tools first on PATH. The Node
# that scripts/bootstrap brings (.tools/node) when the machine's is too old for
# the workspace comes before the machine's, for the scripts and everything they
# start (the build, the tests, the desktop and the runtime it runs).
corvane_tools_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/.tools/node/bin"
if [ -d "$corvane_tools_bin" ]; then
  case ":$PATH:" in
    *":$corvane_tools_bin:"*) ;;
    *) export PATH="$corvane_tools_bin:$PATH" ;;
  esac
fi
unset corvane_tools_bin
