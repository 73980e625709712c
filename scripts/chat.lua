-- Passes the page through unchanged.
return function(vars)
	return vars.text
end
