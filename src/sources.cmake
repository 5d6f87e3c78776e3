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
    proxy.cpp
    tunnel_client.cpp
    trust_store.cpp
    managed_files.cpp
    command_runner.cpp
    process_tree.cpp
    remote_actions.cpp
    command_line.cpp
    status.cpp
    backups.cpp
    dry_run.cpp
    build_info.cpp
    kestro-agent.cpp)
