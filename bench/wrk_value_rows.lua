-- Like wrk_value.lua, but every request writes a value of its own: the writes meet no row lock
-- of each other, so the figure shows what commits themselves cost.
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("WGK_BENCH_TOKEN")
wrk.headers["Content-Type"] = "application/json"

local threads = 0
function setup(thread)
    thread:set("tid", threads)
    threads = threads + 1
end

local n = 0
function request()
    n = n + 1
    local body = '{"id":"bench-v-' .. tid .. '-' .. n ..
        '","itemId":"bench-i","fieldId":"bench-f","value":"x","updatedAt":1}'
    return wrk.format(nil, nil, nil, body)
end
