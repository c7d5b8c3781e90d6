find_package(SQLite3 REQUIRED)
vesk_bench(registry vesk_os SQLite::SQLite3)
