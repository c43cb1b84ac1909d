-- A small JSON object sent to the collection. The simulator takes a POST on
-- the collection path; the reference server has no such thing, so it gets a
-- PUT of the same body to a fresh file name (BENCH_PUT_PREFIX) per request.
local body = '{"name":"Ada Lovelace","email":"ada@example.com","tags":["admin","beta"],"age":36}'
local prefix = os.getenv("BENCH_PUT_PREFIX")

wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_id", threads)
end

if prefix then
  local n = 0
  function request()
    n = n + 1
    return wrk.format("PUT", prefix .. thread_id .. "-" .. n .. ".json")
  end
end
