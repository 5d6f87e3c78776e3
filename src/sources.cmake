# The agent's library sources (paths relative to src/), for the main build and the fuzz build
# alike: a module added here is built, tested and fuzzed.
set(KESTRO_LIBRARY_SOURCES
    trusted_file.cpp
    log.cpp
    log_target.cpp
    json_limits.cpp
    config.cpp
    file_io.cpp
    server_api.cpp
    managed_files.cpp
    command_runner.cpp
    remote_actions.cpp
    command_line.cpp
    status.cpp
    backups.cpp
    dry_run.cpp
    kestro-agent.cpp)
