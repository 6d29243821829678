-- GET with the device token from the environment.
wrk.headers["Authorization"] = "Bearer " .. os.getenv("WGK_BENCH_TOKEN")
