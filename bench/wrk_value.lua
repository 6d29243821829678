-- The same value written again and again: an equal time wins, so every request applies,
-- looks the field's list up, records a notification and reads the value back.
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("WGK_BENCH_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"id":"bench-v","itemId":"bench-i","fieldId":"bench-f","value":"x","updatedAt":1}'
