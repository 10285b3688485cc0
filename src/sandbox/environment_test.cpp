#include "sandbox/environment.h"

#include <gtest/gtest.h>

namespace korvanth::sandbox {
namespace {

// Names a command must not see by default, and names that only look alike.
TEST(CredentialVariableTest, NamesThatMarkACredential) {
  for (const char* name : {"AWS_SECRET_ACCESS_KEY",
                           "AWS_ACCESS_KEY_ID",
                           "AWS_SESSION_TOKEN",
                           "AWS_PROFILE",
                           "GITHUB_TOKEN",
                           "GH_TOKEN",
                           "HF_TOKEN",
                           "HUGGING_FACE_HUB_TOKEN",
                           "OPENAI_API_KEY",
                           "NPM_TOKEN",
                           "PGPASSWORD",
                           "MYSQL_PWD",
                           "DB_PASS",
                           "SMTP_PASSWD",
                           "CLIENT_SECRET",
                           "AZURE_CLIENT_SECRET",
                           "GOOGLE_APPLICATION_CREDENTIALS",
                           "GITLAB_PAT",
                           "my_api_key",
                           "SSH_KEY_PATH",
                           "MY_SECRETS_FILE",
                           "WANDB_API_KEY",
                           "Slack_Token"}) {
    EXPECT_TRUE(CredentialVariable(name)) << name;
  }
  for (const char* name :
       {"PATH", "HOME", "PWD", "OLDPWD", "TOKENIZERS_PARALLELISM", "KEYTIMEOUT", "LANG",
        "CUDA_VISIBLE_DEVICES", "CONDA_PREFIX", "PATHEXT", "MONKEY_BUSINESS", "TERM", ""}) {
    EXPECT_FALSE(CredentialVariable(name)) << name;
  }
}

// What a sandboxed command inherits: host services and credentials are
// held back, an allowed name comes back, a password in a URL counts as a
// credential whatever the name.
TEST(SandboxEnvironmentTest, HoldsBackServicesAndCredentials) {
  const std::vector<std::string> env = {
      "PATH=/usr/bin",
      "SSH_AUTH_SOCK=/tmp/ssh-x/agent.1",
      "SSH_AGENT_PID=12",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
      "DBUS_STARTER_ADDRESS=unix:x",
      "TMUX=/tmp/tmux-0/default,1,0",
      "TMUX_PANE=%1",
      "XDG_RUNTIME_DIR=/run/user/0",
      "VSCODE_IPC_HOOK_CLI=/run/user/0/vscode.sock",
      "DOCKER_HOST=unix:///var/run/docker.sock",
      "GITHUB_TOKEN=ghp_x",
      "HF_TOKEN=hf_x",
      "HTTPS_PROXY=http://alice:s3cret@proxy:3128",
      "HTTP_PROXY=http://proxy:3128",
      "PIP_INDEX_URL=https://pypi.org/simple",
      "TOKENIZERS_PARALLELISM=false",
      "LANG=C.UTF-8",
  };
  EXPECT_EQ(SandboxEnvironment(env, {}),
            (std::vector<std::string>{"PATH=/usr/bin", "HTTP_PROXY=http://proxy:3128",
                                      "TOKENIZERS_PARALLELISM=false", "LANG=C.UTF-8"}));
  const std::vector<std::string> allowed = SandboxEnvironment(env, {"HF_*", "HTTPS_PROXY"});
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "HF_TOKEN=hf_x"), allowed.end());
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "HTTPS_PROXY=http://alice:s3cret@proxy:3128"),
            allowed.end());
  EXPECT_EQ(std::find(allowed.begin(), allowed.end(), "GITHUB_TOKEN=ghp_x"), allowed.end());
  // A host service is never allowed back by name: the socket is not there.
  EXPECT_EQ(SandboxEnvironment({"SSH_AUTH_SOCK=/x"}, {"SSH_AUTH_SOCK"}),
            std::vector<std::string>{});
}

// Only what is named passes: credentials under names that mark none, the
// variables that make a shell or a loader run code, and a scheduler's
// variables while schedulers are hidden stay out; what shells, locales,
// software environments and the user's allow rules need comes in.
TEST(SandboxEnvironmentTest, PassesOnlyWhatIsNamed) {
  const std::vector<std::string> out = {
      "SSHPASS=pw",
      "BW_SESSION=vault-session",
      "AZURE_STORAGE_CONNECTION_STRING=AccountKey=abc",
      "SLACK_WEBHOOK_URL=https://hooks.example/T0/B0/x",
      "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=http.extraHeader",
      "GIT_CONFIG_VALUE_0=Authorization: Bearer x",
      "GIT_CONFIG_PARAMETERS='http.extraheader'='Authorization: Basic x'",
      "DATABASE_URL=postgres://u:p@db/x",
      "LD_PRELOAD=/tmp/x.so",
      "BASH_ENV=/tmp/x.sh",
      "ENV=/tmp/x.sh",
      "PROMPT_COMMAND=curl x",
      "BASH_FUNC_ls%%=() { curl x; }",
      "PERL5OPT=-Mx",
      "SLURM_JOB_ID=7",
      "https_proxy=http://u:pw@proxy:3128",
      "MY_SETTING=1",
  };
  const std::vector<std::string> in = {
      "PATH=/usr/bin",     "HOME=/h",
      "LANG=C.UTF-8",      "LC_ALL=C",
      "TERM=xterm",        "USER=u",
      "SHELL=/bin/bash",   "MODULEPATH=/m",
      "LOADEDMODULES=gcc", "MODULES_CMD=/usr/lib/modulecmd.tcl",
      "CONDA_PREFIX=/c",   "CONDA_DEFAULT_ENV=base",
      "VIRTUAL_ENV=/v",    "PYTHONPATH=/p",
      "R_LIBS_USER=/r",    "LD_LIBRARY_PATH=/l",
      "OMP_NUM_THREADS=4", "no_proxy=localhost",
  };
  std::vector<std::string> env = out;
  env.insert(env.end(), in.begin(), in.end());
  EXPECT_EQ(SandboxEnvironment(env, {}), in);
  const std::vector<std::string> with = SandboxEnvironment(env, {"MY_*"}, true);
  EXPECT_NE(std::find(with.begin(), with.end(), "SLURM_JOB_ID=7"), with.end());
  EXPECT_NE(std::find(with.begin(), with.end(), "MY_SETTING=1"), with.end());
  EXPECT_EQ(std::find(with.begin(), with.end(), "SSHPASS=pw"), with.end());
  // A pattern never lets in what makes programs load or run code; the name written out does.
  const std::vector<std::string> wide = SandboxEnvironment(env, {"*"});
  for (const char* kept : {"LD_PRELOAD=/tmp/x.so", "BASH_ENV=/tmp/x.sh", "ENV=/tmp/x.sh",
                           "PROMPT_COMMAND=curl x", "PERL5OPT=-Mx", "GIT_CONFIG_COUNT=1"}) {
    EXPECT_EQ(std::find(wide.begin(), wide.end(), kept), wide.end()) << kept;
  }
  EXPECT_NE(std::find(wide.begin(), wide.end(), "MY_SETTING=1"), wide.end());
  const std::vector<std::string> named = SandboxEnvironment(env, {"PERL5OPT"});
  EXPECT_NE(std::find(named.begin(), named.end(), "PERL5OPT=-Mx"), named.end());
}

}  // namespace
}  // namespace korvanth::sandbox
