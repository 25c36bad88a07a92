# Sourced by scripts/test, scripts/bench and scripts/demo: the one set-up and configure of a build
# tree, so the three scripts build the same tree the same way. Afterwards the working directory
# is the repository, the set-up has run, the virtual environment comes first on PATH, the
# compiler cache is shared between checkouts and qv_jobs holds the build and test job count
# (QV_JOBS, default every processor).
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup
export PATH="$PWD/.venv/bin:$PATH"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1  # checkouts in other folders share the compiler cache
qv_jobs=${QV_JOBS:-$(nproc)}

# qv_configure BUILD_DIR [CMAKE_OPTION...]: the options given last win over the defaults here.
qv_configure() {
  local dir=$1; shift
  cmake -Wno-author -Wno-unused-cli -S . -B "$dir" -G Ninja -DQV_BUILD_TESTS=ON \
    -DPython3_EXECUTABLE="$PWD/.venv/bin/python" "$@"
}
