-- Passes the request through: fetches the requested page and returns it.

local control_names = {
	NUL = 0, SOH = 1, STX = 2, ETX = 3, EOT = 4, ENQ = 5, ACK = 6, a = 7, b = 8, t = 9, n = 10,
	v = 11, f = 12, r = 13, SO = 14, SI = 15, DLE = 16, DC1 = 17, DC2 = 18, DC3 = 19, DC4 = 20,
	NAK = 21, SYN = 22, ETB = 23, CAN = 24, EM = 25, SUB = 26, ESC = 27, FS = 28, GS = 29,
	RS = 30, US = 31, DEL = 127,
}

-- Reads the quoted text that starts at pos; returns the text and the position after it.
local function read_quoted(s, pos)
	local out = {}
	pos = pos + 1
	while true do
		local c = s:sub(pos, pos)
		if c == "" then
			error("unterminated text in parameters")
		elseif c == '"' then
			return table.concat(out), pos + 1
		elseif c == "\\" then
			local rest = s:sub(pos + 1)
			local digits = rest:match("^%d+")
			if digits then
				table.insert(out, string.char(tonumber(digits)))
				pos = pos + 1 + #digits
			elseif rest:sub(1, 1) == "&" then
				pos = pos + 2
			elseif rest:sub(1, 1) == '"' or rest:sub(1, 1) == "\\" then
				table.insert(out, rest:sub(1, 1))
				pos = pos + 2
			else
				local name = rest:match("^%u%u%u?") or rest:match("^%a")
				while name and not control_names[name] do
					name = name:sub(1, #name - 1)
					if name == "" then name = nil end
				end
				if not name then error("unknown escape in parameters") end
				table.insert(out, string.char(control_names[name]))
				pos = pos + 1 + #name
			end
		else
			table.insert(out, c)
			pos = pos + 1
		end
	end
end

-- Turns the printed parameter list [("name","value"),...] into a parameter table.
local function params_table(printed)
	local params = {}
	local pos = 1
	while true do
		local start = printed:find('"', pos, true)
		if not start then return params end
		local key, value
		key, pos = read_quoted(printed, start)
		value, pos = read_quoted(printed, printed:find('"', pos, true))
		table.insert(params, { key = key, value = value })
	end
end

return function(vars)
	local params = params_table(vars.raw_input_params)
	if #params == 0 then params = nil end
	return submit_page(vars.request_type, vars.requestpath, params)
end
